/*
 * Sends Gemini requests to a fake server on this machine and checks both ends: what arrives there,
 * and what reply or error text comes back. Most tests call generate with a key store and base
 * address of their own. The last goes through the translator, which is given neither, so it sets
 * both for the whole process and puts the base back afterwards. The error texts fall into two
 * groups: a refusal or a failed connection gets plain advice, while an answer lost after the
 * request arrived is told as paid for and billed again on the next try.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/engines/gemini.hpp"
#include "core/engines/text/gemini.hpp"
#include "core/engines/text/translator.hpp"
#include "core/keys.hpp"
#include "fakes/http_server.hpp"
#include "platform/keystore.hpp"
#include "support/kept.hpp"
#include "support/error_text.hpp"

namespace varnelle::gemini::gemini_test {
namespace {
using keys::KeyId;
using testing::error_text;
using testing::FakeServer;

// A fake generateContent service answering every model with one status and body.
struct Service {
  FakeServer server;
  // Read by the handler at each request, as is the reply, so a test can set both after the server
  // has started but before it calls generate.
  int status = 200;
  std::string reply = R"({"candidates":[]})";

  Service() {
    // The pattern takes in whatever follows models/, including the ":generateContent" ending, so
    // one route serves every model. The handler keeps a pointer to this object, which must
    // therefore stay where it is while the server runs.
    server.routes().Post(R"(/v1beta/models/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(reply, "application/json");
    });
    server.start();
  }
  std::string base() const { return server.url("/v1beta"); }
};

// A key store with one Gemini key in memory, or with none when given nullopt. The store is
// declared before the key store built on it, because members are initialised in the order of their
// declaration.
struct Keys {
  keystore::MemoryStore store;
  keys::KeyStore keys{store, "test"};
  explicit Keys(std::optional<std::string> key = "k-123") {
    if (key) keys.set(KeyId::Gemini, *key);
  }
};

TEST(GeminiContent, SendsOneCompactSortedRequestWithTheKey) {
  Service service;
  service.reply = R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})";
  Keys k;
  // Both levels list their names out of order and the value is a Khmer letter, so the body
  // expected below shows three things: names sorted at each depth, no spaces, and the letter sent
  // as itself and not as an escape.
  const json::Value body = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", "\u1780"}}}};
  // The reply comes back exactly as the server sent it; reading the candidates is left to the
  // caller.
  EXPECT_EQ(generate("gemini-3-flash", body, testing::Nowhere().kept(), {}, k.keys, service.base()), service.reply);
  const auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-3-flash:generateContent");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "k-123");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"alpha":{"a":"ក","b":2},"zeta":1})");
}

TEST(GeminiContent, WordsEveryRefusal) {
  struct Case { int status; std::string body; std::string message; };
  const std::string long_text(250, 'z');
  // A 400 counts as a refused key only by its wording: "API key not valid" does, "api key format"
  // does not, while 401 and 403 do whatever the message here. For a 500, a JSON error message
  // means Gemini itself answered, so the user is told to resume; a body without such a message
  // leaves open whether the work was done, so it is told as paid for and lost.
  const Case cases[] = {
      {400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})",
       "Gemini did not accept the key (API key not valid. Please pass a valid API key.). Save a new key, then resume."},
      {400, R"({"error":{"message":"api key format"}})",
       "Gemini answered 400 Bad Request (api key format). Resume to try again."},
      {400, R"({"error":{"message":"Invalid argument"}})",
       "Gemini answered 400 Bad Request (Invalid argument). Resume to try again."},
      {401, R"({"error":{"message":"Unauthenticated"}})",
       "Gemini did not accept the key (Unauthenticated). Save a new key, then resume."},
      {403, R"({"error":{"message":"Permission denied"}})",
       "Gemini did not accept the key (Permission denied). Save a new key, then resume."},
      {402, R"({"error":{"message":"Billing"}})", "Gemini answered 402 Payment Required (Billing). Resume to try again."},
      {404, R"({"error":{"message":"models/nope is not found"}})",
       "Gemini does not know the model `nope:{x}` (models/nope is not found). Change the model in Settings, then resume."},
      {429, R"({"error":{"message":"Quota exceeded"}})",
       "Gemini refused the run for now (Quota exceeded). Check your quota or wait a minute, then resume."},
      {500, R"({"error":{"message":"Internal error"}})",
       "Gemini answered 500 Internal Server Error (Internal error). Resume to try again."},
      // Not Gemini's own answer (a gateway's page, or none): the work may have been done.
      {500, long_text,
       "The reply was paid for, but its answer never came: 500 Internal Server Error came in its place, so it is "
       "lost. Try again to ask for it again; it is billed again."},
      {503, R"({"error":{"code":503}})",
       "The reply was paid for, but its answer never came: 503 Service Unavailable came in its place, so it is lost. "
       "Try again to ask for it again; it is billed again."},
      {599, "",
       "The reply was paid for, but its answer never came: 599 <unknown status code> came in its place, so it is "
       "lost. Try again to ask for it again; it is billed again."},
  };
  Keys k;
  for (const auto& c : cases) {
    Service service;
    service.status = c.status;
    service.reply = c.body;
    // The braces check that a model's name is put into the message as plain text and is not itself
    // read as a place to fill in.
    const std::string model = c.status == 404 ? "nope:{x}" : "m";
    try {
      generate(model, json::Value::object(), testing::Nowhere().kept(), {}, k.keys, service.base());
      // Without this line a call that returned normally would skip the catch block and the case
      // would pass unnoticed.
      ADD_FAILURE() << c.status << " succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Message) << c.status;
      EXPECT_EQ(e.text(), c.message) << c.status;
    }
  }
}

TEST(GeminiContent, TransportFailuresKeepTheAddressOut) {
  Keys k;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  // Nothing could be sent to a closed port, so the text speaks only of the connection and not of a
  // payment.
  const std::string unreachable =
      error_text([&] { generate("m", json::Value::object(), testing::Nowhere().kept(), {}, k.keys, closed + "/v1beta"); });
  EXPECT_THAT(unreachable, ::testing::StartsWith("Could not reach Gemini: "));
  EXPECT_THAT(unreachable, ::testing::EndsWith(". Check the connection, then resume."));
  // curl may name the host and port it tried, never the request's address.
  EXPECT_THAT(unreachable, ::testing::Not(::testing::HasSubstr(closed)));
  // The request's path ends in generateContent, so finding that word would mean the path had
  // leaked into the text.
  EXPECT_THAT(unreachable, ::testing::Not(::testing::HasSubstr("generateContent")));

  FakeServer cut;
  cut.routes().Post(R"(/v1beta/models/(.+))", [](const httplib::Request&, httplib::Response& res) {
    // Promises 1000 bytes, writes 14 and then gives up, so the client has a status and the start
    // of a body but can tell that the rest is missing.
    res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("{\"candidates\":", 14);
      return false;  // the connection drops mid-body
    });
  });
  cut.start();
  // Here the request did reach the server, so unlike the closed port above the loss is told as
  // paid for, even though the status was a good one.
  const std::string cut_off = error_text([&] { generate("m", json::Value::object(), testing::Nowhere().kept(), {}, k.keys, cut.url("/v1beta")); });
  EXPECT_THAT(cut_off, ::testing::StartsWith("The reply was paid for, but its answer was cut off on the way ("));
  EXPECT_THAT(cut_off, ::testing::EndsWith("), so it is lost. Try again to ask for it again; it is billed again."));
  EXPECT_THAT(cut_off, ::testing::Not(::testing::HasSubstr(cut.url())));

  // A key that would break the header block is never sent.
  Service service;
  // The line break would end the key's header and turn the rest into a header of its own.
  Keys broken("k\r\nx-injected: 1");
  EXPECT_THAT(error_text([&] { generate("m", json::Value::object(), testing::Nowhere().kept(), {}, broken.keys, service.base()); }),
              ::testing::StartsWith("Could not reach Gemini: "));
  // The error text alone could also come from a failed connection; the empty list shows that no
  // request arrived although the server was running.
  EXPECT_TRUE(service.server.requests().empty());
}

TEST(GeminiContent, NothingSentWithoutAKey) {
  Service service;
  Keys none(std::nullopt);
  EXPECT_EQ(error_text([&] { generate("m", json::Value::object(), testing::Nowhere().kept(), {}, none.keys, service.base()); }),
            "No Gemini key is saved. Add it on this screen or in Settings, then resume.");
  // The missing key is noticed before anything is sent, so nothing can have been billed.
  EXPECT_TRUE(service.server.requests().empty());
}

// The Gemini translator end to end: the body it sends and the lines it reads.
TEST(GeminiTranslator, SendsTheTranslationBodyAndReadsItsReply) {
  Service service;
  // JSON inside JSON: the part's text is a string that itself holds a document with the lines,
  // hence the escaped quotes. Reading it takes two passes, one for the reply and one for that
  // text, and ends in the single pair of 1 and the Khmer letter.
  service.reply = R"({"candidates":[{"content":{"parts":[{"text":"{\"lines\":[{\"n\":1,\"km\":\"\u1780\"}]}"}]}}]})";
  set_base_for_tests(service.base());
  // The translator's call takes no key store, so the key has to be remembered for the process
  // beforehand.
  keys::remember(KeyId::Gemini, "k-shared");
  translator::Request request;
  request.from = "en";
  request.lines.push_back({1, "S1", "Hello", std::nullopt, 4});
  const auto choice = translator::TranslatorChoice::gemini("gemini-2.5-pro");
  const std::string reply = choice.translate(request, testing::Nowhere().kept(), {});
  // The base is shared by the whole process, so it is put back as soon as the call is done; the
  // last check of this test confirms that it is kBase again.
  set_base_for_tests(std::nullopt);
  EXPECT_EQ(reply, service.reply);
  EXPECT_EQ(choice.parse(reply), (translator::Pairs{{1, "\u1780"}}));
  const auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "k-shared");
  // Compares with the body built from the same request, so this shows that the translator sends
  // that body unchanged in compact form, not what the body should contain.
  EXPECT_EQ(seen[0].body, json::compact(body(request, "gemini-2.5-pro")));
  EXPECT_EQ(base(), kBase);
}

}  // namespace
}  // namespace varnelle::gemini::gemini_test
