/*
 * Drives the key commands by name through a Dispatcher, with JSON arguments, and compares most
 * answers word for word with the expected JSON text. KeysApp joins a fake app to a KeyStore that
 * the test supplies, so each test chooses what lies behind it: the system's keychain under a
 * service name of its own, or a MemoryStore that can be told to fail. Key checks are steered to a
 * local server by environment variables, or by a base address passed straight to an engine's
 * check. The last test pushes one secret through all of this and then searches answers, captured
 * output and files for it.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "commands/dispatcher.hpp"
#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/accounts/azure.hpp"
#include "core/engines/accounts/elevenlabs.hpp"
#include "core/engines/accounts/gemini.hpp"
#include "core/engines/accounts/kiri.hpp"
#include "core/engines/accounts/openai_image.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/http_server.hpp"
#include "support/secret_service.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands {
namespace {

using keys::KeyId;
using keys::KeyStore;

// The fake app with a key store of the test's own.
struct KeysApp {
  // Members are initialised in declaration order, so fake has to stay declared above app, which is
  // built from its parts. The store belongs to the caller and is only passed on by reference.
  explicit KeysApp(KeyStore& keys) : app{fake.shell, fake.running, fake.chains, keys} { register_all(table); }

  // The answer's text: compact JSON of the value, or the error as a JSON string.
  std::string call(const std::string& name, const char* args) {
    // Waiting on a future works whether the callback runs inside dispatch or later on another
    // thread. The callback refers to this local promise, so the function must not return before
    // the answer has come; the wait has no time limit.
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    // A false return means that no answer will follow, so waiting on the future here would hang
    // the test.
    if (!table.dispatch(app, name, json::parse(args), [&](Answer a) { promise.set_value(std::move(a)); }))
      return "not found";
    return answer.get().json;
  }

  testing::FakeApp fake;
  App app;
  Dispatcher table;
};

// Starts from the defaults on each call, so a region left by an earlier call is replaced, also by
// an empty one.
void save_region(KeysApp& k, const std::string& region) {
  Settings s = Settings::defaults();
  s.azure_region = region;
  s.save(k.fake.shell.config_dir());
}

TEST(KeyCommands, SaveReplaceDeleteAndListOnTheSecretService) {
  SKIP_WITHOUT_SECRET_SERVICE();
  const std::string service = testing::own_service();
  KeyStore keys(keystore::system(), service);
  KeysApp k(keys);
  // Reads past the KeyStore, so a value it merely remembers can not pass for a stored one.
  // "(none)" covers a failed read as well as a missing entry.
  auto in_keychain = [&](const char* account) {
    auto read = keystore::system().read(service, account);
    return read.kind == keystore::ReadResult::Kind::Found ? read.text : "(none)";
  };

  // The \n is a JSON escape that becomes a real line break once parsed. Blanks at both ends are
  // trimmed, so "g-1" is what gets stored.
  EXPECT_EQ(k.call("set_key", R"({"id":"gemini","key":"  g-1\n"})"), "null");
  EXPECT_EQ(in_keychain("gemini"), "g-1");
  EXPECT_EQ(k.call("set_key", R"({"id":"gemini","key":"g-2"})"), "null");
  EXPECT_EQ(in_keychain("gemini"), "g-2");
  // Only blanks: nothing is left after trimming, so the command refuses and the earlier "g-2"
  // stays in place.
  EXPECT_EQ(k.call("set_key", R"({"id":"gemini","key":" \t "})"), R"("The key is empty.")");
  EXPECT_EQ(in_keychain("gemini"), "g-2");
  EXPECT_EQ(KeyStore(keystore::system(), service).get(KeyId::Gemini), "g-2") << "a fresh run reads it back";

  EXPECT_EQ(k.call("set_key", R"({"id":"tavik","key":"pw"})"), "null");
  // The whole text is compared, so all nine ids must appear, in alphabetical order. A new id
  // changes this string and its two copies below.
  EXPECT_EQ(k.call("key_statuses", "{}"),
            R"({"assemblyai":false,"azure_speech":false,"elevenlabs":false,"gemini":true,"huggingface":false,)"
            R"("kiri":false,"openai":false,"sorella":false,"tavik":true})");

  EXPECT_EQ(k.call("delete_key", R"({"id":"gemini"})"), "null");
  EXPECT_EQ(k.call("delete_key", R"({"id":"gemini"})"), "null") << "deleting what is not there succeeds";
  EXPECT_EQ(k.call("delete_key", R"({"id":"tavik"})"), "null");
  EXPECT_EQ(in_keychain("gemini"), "(none)");
  EXPECT_EQ(k.call("key_statuses", "{}"),
            R"({"assemblyai":false,"azure_speech":false,"elevenlabs":false,"gemini":false,"huggingface":false,)"
            R"("kiri":false,"openai":false,"sorella":false,"tavik":false})");
}

TEST(KeyCommands, StatusesNeverFail) {
  keystore::MemoryStore store;
  KeyStore keys(store);
  KeysApp k(keys);
  // The key has to be set before the store starts failing. It still counts as saved afterwards,
  // while ids that were never set answer false instead of turning the whole answer into an error.
  keys.set(KeyId::Kiri, "k");
  store.fail_with("no keyring");
  EXPECT_EQ(k.call("key_statuses", "{}"),
            R"({"assemblyai":false,"azure_speech":false,"elevenlabs":false,"gemini":false,"huggingface":false,)"
            R"("kiri":true,"openai":false,"sorella":false,"tavik":false})");
  // Saving does report the store's failure, unlike asking for the statuses.
  EXPECT_EQ(k.call("set_key", R"({"id":"kiri","key":"other"})"), R"("keychain: no keyring")");
}

TEST(KeyCommands, RefuseIdsTheyDoNotKnow) {
  keystore::MemoryStore store;
  KeyStore keys(store);
  KeysApp k(keys);
  // The ids stand in another order here than in the alphabetical key_statuses answer, and the
  // comparison is exact.
  const std::string expected_ids =
      "expected one of `elevenlabs`, `assemblyai`, `gemini`, `azure_speech`, `huggingface`, `kiri`, `sorella`, "
      "`tavik`, `openai`";
  EXPECT_EQ(k.call("set_key", R"({"id":"github","key":"x"})"),
            "\"invalid args `id` for command `set_key`: unknown variant `github`, " + expected_ids + "\"");
  EXPECT_EQ(k.call("check_key", "{}"),
            R"("invalid args `id` for command `check_key`: command check_key missing required key id")");
  EXPECT_EQ(k.call("delete_key", R"({"id":7})"),
            R"("invalid args `id` for command `delete_key`: invalid type: integer `7`, expected variant identifier")");
  // An id that is unknown, missing or of the wrong type is refused before the store is read.
  EXPECT_EQ(store.reads(), 0);
}

TEST(KeyCommands, CheckKeyAnswers) {
  testing::FakeServer fake;
  fake.routes().Get("/assemblyai/transcript", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  fake.routes().Get("/kiri/voices", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  fake.start();
  ::setenv("VARNELLE_ASSEMBLYAI_URL", fake.url("/assemblyai").c_str(), 1);
  ::setenv("VARNELLE_KIRI_URL", fake.url("/kiri").c_str(), 1);

  struct Case { const char* id; bool saved; const char* region; std::string answer; };
  // A missing ElevenLabs or OpenAI key is an error sentence, while AssemblyAI and Kiri are asked
  // even without a saved key: 200 gives "valid", 403 gives "invalid". For Azure the key comes
  // before the region: a bad region without a key is just "unknown", and with a key it is named.
  // "SouthEastAsia" fails on its capitals.
  const Case cases[] = {
      {"huggingface", true, "", R"("unknown")"},
      {"huggingface", false, "", R"("unknown")"},
      {"sorella", true, "", R"("unknown")"},
      {"tavik", false, "", R"("unknown")"},
      {"elevenlabs", false, "", R"("No ElevenLabs key is saved. Add it on this screen or in Settings, then resume.")"},
      {"openai", false, "", R"("No OpenAI key is saved. Add it in Settings, then try again.")"},
      {"azure_speech", false, "Not A Region", R"("unknown")"},
      {"azure_speech", true, "SouthEastAsia",
       R"("`SouthEastAsia` is not an Azure region id (for example southeastasia). Fix it in Settings.")"},
      {"assemblyai", false, "", R"("valid")"},
      {"kiri", false, "", R"("invalid")"},
  };
  for (const auto& c : cases) {
    keystore::MemoryStore store;
    KeyStore keys(store);
    KeysApp k(keys);
    // KeyId is read from JSON, so the bare id is wrapped in quotes first.
    if (c.saved) keys.set(json::read<KeyId>(std::string("\"") + c.id + "\""), "saved");
    save_region(k, c.region);
    EXPECT_EQ(k.call("check_key", (std::string(R"({"id":")") + c.id + "\"}").c_str()), c.answer)
        << c.id << (c.saved ? " with a key" : " without a key");
  }
  EXPECT_EQ(fake.requests().size(), 2u) << "only the two overridden services were asked";

  keystore::MemoryStore store;
  KeyStore keys(store);
  KeysApp k(keys);
  // Without a key the answer would be "unknown" before the region mattered, so a key is needed to
  // reach the missing config folder.
  keys.set(KeyId::AzureSpeech, "saved");
  k.fake.shell.no_config = true;
  EXPECT_EQ(k.call("check_key", R"({"id":"azure_speech"})"), R"("unknown path")");
  ::unsetenv("VARNELLE_ASSEMBLYAI_URL");
  ::unsetenv("VARNELLE_KIRI_URL");
}

// Every file below `dir` that holds `text`.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

TEST(KeyCommands, NoKeyTextReachesALogAnErrorOrAFile) {
  const std::string secret = "sk-SECRET-7f3a9c";
  keystore::MemoryStore memory;
  // Optional, so that one variable can be built in either of two ways. The memory store is
  // declared first and so outlives the KeyStore that may use it.
  std::optional<KeyStore> store_keys;
  if (testing::has_session_bus())
    store_keys.emplace(keystore::system(), testing::own_service());
  else
    store_keys.emplace(memory);
  KeyStore& keys = *store_keys;
  KeysApp k(keys);

  testing::FakeServer fake;
  fake.routes().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path.find("cut") != std::string::npos ? 200 : 401;
    res.set_content("{\"error\":{\"message\":\"Invalid API key\"}}", "application/json");
  });
  fake.start();
  // Nothing listens on this port, so checks sent here take the failed connection path instead of
  // the refused key path.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ::setenv("VARNELLE_ASSEMBLYAI_URL", fake.url("/assemblyai").c_str(), 1);
  ::setenv("VARNELLE_KIRI_URL", nowhere.c_str(), 1);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> answers;
  // Each id gets the same secret, so one search covers them all. It is found with or without the
  // blanks around it.
  for (KeyId id : keys::kAll) {
    std::string args = "{\"id\":\"" + std::string(keys::name(id)) + "\",\"key\":\" " + secret + " \"}";
    answers.push_back(k.call("set_key", args.c_str()));
  }
  answers.push_back(k.call("key_statuses", "{}"));
  // Through the command only where no request can leave 127.0.0.1.
  save_region(k, "Bad Region");
  for (const char* id : {"assemblyai", "kiri", "azure_speech", "huggingface", "sorella", "tavik"})
    answers.push_back(k.call("check_key", (std::string("{\"id\":\"") + id + "\"}").c_str()));
  for (const std::string& base : {fake.url("/v1"), nowhere}) {
    for (auto check : {elevenlabs::check_key, gemini::check_key, openai_image::check_key}) {
      answers.push_back(json::Ordered(check(keys, base)).dump());
    }
    // Azure's check takes a function from region to address; this one ignores the region and
    // returns the base under test.
    answers.push_back(json::Ordered(azure::check_key("westus", keys, [&](std::string_view) { return base; })).dump());
  }
  for (KeyId id : keys::kAll) answers.push_back(k.call("delete_key", ("{\"id\":\"" + std::string(keys::name(id)) + "\"}").c_str()));
  // The capture ends before the expectations below, so that their failure messages reach the
  // console and not the captured text.
  std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ::unsetenv("VARNELLE_ASSEMBLYAI_URL");
  ::unsetenv("VARNELLE_KIRI_URL");

  for (const auto& answer : answers) EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
  EXPECT_EQ(output.find(secret), std::string::npos) << output;
  EXPECT_EQ(files_holding(testing::home(), secret), std::vector<std::string>{});
  // One request from the assemblyai command, then one each from ElevenLabs, Gemini, OpenAI and
  // Azure at /v1, makes five. Kiri and the second round went to the closed port.
  EXPECT_EQ(fake.requests().size(), 5u) << "the keys were really sent";
}

}  // namespace
}  // namespace varnelle::commands
