/*
 * Runs the key checks of six services against a fake HTTP server on this machine, or against a
 * port nobody listens on, and compares the verdicts. One table holds, for each service, the call
 * to make, the request the fake should see and the statuses that count as a refused key; several
 * tests walk that table or look up its rows by name. Each test fills its own in-memory key store,
 * so a verdict depends on what was saved there and on how the fake answers. Where a check throws
 * instead of giving a verdict, the error's text is compared.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>

#include "base/error.hpp"
#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/accounts/azure.hpp"
#include "core/engines/accounts/elevenlabs.hpp"
#include "core/engines/accounts/gemini.hpp"
#include "core/engines/accounts/kiri.hpp"
#include "core/engines/accounts/openai_image.hpp"
#include "fakes/http_server.hpp"
#include "support/error_text.hpp"

namespace varnelle::engines::key_check_test {
namespace {

using keys::KeyId;
using keys::KeyStore;
using keystore::MemoryStore;
using testing::error_text;
using Check = std::function<KeyCheck(KeyStore&, const std::string& base)>;

// One row of the table. The check takes its base address as an argument, so the same row can be
// aimed at the fake or at a dead port.
struct Service {
  const char* name;
  KeyId id;
  Check check;
  std::string path;  // what the fake sees, with the query
  std::string header;
  std::string scheme;  // put before the key in the header
  // Statuses that must give Invalid. A status above 299 that is not listed must give Unknown: 400
  // refuses the key for gemini but says nothing about it for elevenlabs.
  std::set<int> refusing;
};

// Azure takes a region where the other checks take a base address, so the lambda replaces the step
// from region to host and hands back the test's address.
KeyCheck azure_at(KeyStore& keys, const std::string& base, const std::string& region = "southeastasia") {
  return azure::check_key(region, keys, [&](std::string_view r) {
    azure::host(r);  // the region is still checked
    return base;
  });
}

// Built once and returned by reference, so begin() and end() taken from two separate calls belong
// to the same vector, and a reference to a row stays good.
const std::vector<Service>& services() {
  static const std::vector<Service> all = {
      {"elevenlabs", KeyId::ElevenLabs, [](KeyStore& k, const std::string& b) { return elevenlabs::check_key(k, b); },
       "/user", "xi-api-key", "", {401}},
      {"assemblyai", KeyId::AssemblyAi, [](KeyStore& k, const std::string& b) { return assemblyai::check_key(k, b); },
       "/transcript?limit=1", "authorization", "", {401}},
      {"gemini", KeyId::Gemini, [](KeyStore& k, const std::string& b) { return gemini::check_key(k, b); },
       "/models?pageSize=1", "x-goog-api-key", "", {400, 401, 403}},
      {"azure_speech", KeyId::AzureSpeech, [](KeyStore& k, const std::string& b) { return azure_at(k, b); },
       "/cognitiveservices/voices/list", "Ocp-Apim-Subscription-Key", "", {401, 403}},
      {"kiri", KeyId::Kiri, [](KeyStore& k, const std::string& b) { return kiri::check_key(k, b); }, "/voices",
       "authorization", "Bearer ", {401, 403}},
      {"openai", KeyId::OpenAi, [](KeyStore& k, const std::string& b) { return openai_image::check_key(k, b); },
       "/models", "authorization", "Bearer ", {401, 403}},
  };
  return all;
}

// The verdict's name, or the error's text.
std::string outcome(const Service& service, KeyStore& keys, const std::string& base) {
  try {
    // The verdict's JSON form is a string, so a verdict such as "unknown" and an error text can
    // share one column of expected answers.
    return json::Ordered(service.check(keys, base)).get<std::string>();
  } catch (const Error& e) {
    return e.text();
  }
}

TEST(KeyCheck, EachServiceGetsOneListingRequestAndItsStatusDecides) {
  // Atomic because the handler reads it on the server's side while the test's loop changes it.
  std::atomic<int> status{200};
  testing::FakeServer fake;
  // Matches every path, so a check that asks the wrong one still gets its status, and the mistake
  // shows in the comparison of targets below.
  fake.routes().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The same body goes with every status, even 200, so only the status can make the verdicts
    // differ.
    res.set_content("{\"error\":\"whatever\"}", "application/json");
  });
  fake.start();

  for (const auto& service : services()) {
    MemoryStore store;
    KeyStore keys(store);
    const std::string key = std::string("key-of-") + service.name;
    keys.set(service.id, key);

    for (int s : {200, 204, 299, 400, 401, 402, 403, 404, 429, 500}) {
      status = s;
      // The limit lies at 299. For elevenlabs, 299 gives Valid, 401 gives Invalid and 403 gives
      // Unknown; for kiri, both 401 and 403 give Invalid.
      KeyCheck want = s <= 299 ? KeyCheck::Valid : service.refusing.count(s) ? KeyCheck::Invalid : KeyCheck::Unknown;
      EXPECT_EQ(service.check(keys, fake.url("/base")), want) << service.name << " answered " << s;
    }
    // Only the last of a service's ten requests, the one answered 500, is looked at in detail.
    auto seen = fake.requests().back();
    EXPECT_EQ(seen.method, "GET") << service.name;
    EXPECT_EQ(seen.target, "/base" + service.path) << service.name;
    EXPECT_EQ(seen.header(service.header), service.scheme + key) << service.name;
    EXPECT_EQ(seen.body, "") << service.name;
    EXPECT_FALSE(seen.has_header("Content-Length")) << service.name;
  }
  // Six services times ten statuses makes 60 requests. A check that retried after 429 or 500, or
  // asked a second address, would raise the count.
  EXPECT_EQ(fake.requests().size(), services().size() * 10);
}

TEST(KeyCheck, NoConnectionIsUnknown) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  for (const auto& service : services()) {
    MemoryStore store;
    KeyStore keys(store);
    keys.set(service.id, "k");
    // A lost connection says nothing about the key, so the verdict must not be Invalid.
    EXPECT_EQ(service.check(keys, nowhere), KeyCheck::Unknown) << service.name;
  }
}

TEST(KeyCheck, MissingKeysAndStoreFailures) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case { const char* name; bool store_fails; std::string answer; };
  // With no key saved, four checks throw their advice while kiri and azure_speech answer
  // "unknown". With a failing store, five pass on the store's error and only kiri still answers
  // "unknown".
  const Case cases[] = {
      {"elevenlabs", false, "No ElevenLabs key is saved. Add it on this screen or in Settings, then resume."},
      {"assemblyai", false, "No AssemblyAI key is saved. Add it on this screen or in Settings, then resume."},
      {"gemini", false, "No Gemini key is saved. Add it on this screen or in Settings, then resume."},
      {"openai", false, "No OpenAI key is saved. Add it in Settings, then try again."},
      {"kiri", false, "unknown"},
      {"azure_speech", false, "unknown"},
      {"elevenlabs", true, "keychain: locked"},
      {"assemblyai", true, "keychain: locked"},
      {"gemini", true, "keychain: locked"},
      {"openai", true, "keychain: locked"},
      {"azure_speech", true, "keychain: locked"},
      {"kiri", true, "unknown"},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    KeyStore keys(store);
    if (c.store_fails) store.fail_with("locked");
    // The result is used without a comparison with end(), so each name in the cases must also
    // stand in services().
    const auto& service = *std::find_if(services().begin(), services().end(),
                                        [&](const Service& s) { return std::string(s.name) == c.name; });
    EXPECT_EQ(outcome(service, keys, nowhere), c.answer) << c.name << (c.store_fails ? " with a failing store" : "");
  }
  MemoryStore empty;
  KeyStore none(empty);
  // The Kiri check answers just "unknown" for a missing key; asking for the endpoint directly
  // brings out the message behind it.
  EXPECT_EQ(error_text([&] { kiri::endpoint(none); }),
            "No Kiri TTS key is saved. Add it on this screen or in Settings, then resume.");
}

TEST(KeyCheck, AzureRegion) {
  EXPECT_EQ(azure::host("southeastasia"), "https://southeastasia.tts.speech.microsoft.com");
  EXPECT_EQ(azure::host("westus2"), "https://westus2.tts.speech.microsoft.com");

  MemoryStore store;
  KeyStore keys(store);
  EXPECT_EQ(azure_at(keys, "http://127.0.0.1:1", "Not A Region"), KeyCheck::Unknown)
      << "no key: no request and no look at the region";
  keys.set(KeyId::AzureSpeech, "k");
  // Capitals, an empty id, a hyphen, and slashes with dots are each refused, while the digit in
  // westus2 above is accepted. The region becomes part of the host name.
  for (const char* bad : {"SouthEastAsia", "", "east-us", "eu/../x"}) {
    EXPECT_EQ(error_text([&] { azure::check_key(bad, keys); }),
              std::string("`") + bad + "` is not an Azure region id (for example southeastasia). Fix it in Settings.");
  }
}

TEST(KeyCheck, AnAddressOverrideSendsThePlaceholderKeyWithoutReadingTheKeychain) {
  testing::FakeServer fake;
  fake.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  fake.start();
  struct Case { const char* variable; Check check; std::string path; std::string header; };
  const Case cases[] = {
      {"VARNELLE_ASSEMBLYAI_URL", [](KeyStore& k, const std::string& b) { return assemblyai::check_key(k, b); },
       "/mock/transcript?limit=1", "qzmv"},
      {"VARNELLE_KIRI_URL", [](KeyStore& k, const std::string& b) { return kiri::check_key(k, b); }, "/mock/voices",
       "Bearer qzmv"},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    KeyStore keys(store);
    ::setenv(c.variable, fake.url("/mock//").c_str(), 1);
    // The base passed here is a dead address, which would give Unknown. Invalid can only come from
    // the fake's 401, so the variable must have won over the argument.
    EXPECT_EQ(c.check(keys, "http://127.0.0.1:1"), KeyCheck::Invalid) << c.variable;
    ::unsetenv(c.variable);
    EXPECT_EQ(store.reads(), 0) << c.variable;
    // The variable's address ends in two slashes, yet the path arrives as "/mock/voices" with one,
    // so the extra ones are dropped before joining.
    EXPECT_EQ(fake.requests().back().target, c.path);
    EXPECT_EQ(fake.requests().back().header("authorization"), c.header);
  }
}

}  // namespace
}  // namespace varnelle::engines::key_check_test
