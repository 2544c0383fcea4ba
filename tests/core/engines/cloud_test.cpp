// The one worded request every cloud service goes through: its refusal
// table, its status words, and no address in any failure's text.
#include "core/engines/cloud.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/accounts/elevenlabs.hpp"
#include "fakes/http_server.hpp"
#include "support/error_text.hpp"

namespace varnelle::engines {
namespace {
using testing::error_text;
using testing::FakeServer;

TEST(CloudWords, StatusesAndTransportTexts) {
  struct Case { long status; const char* words; };
  // 599 has no standard phrase, so it shows the fallback words.
  const Case cases[] = {{503, "503 Service Unavailable"}, {403, "403 Forbidden"}, {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_words(c.status), c.words);

  // The text holds the address twice, once in full and once as the bare origin. Both are cut out,
  // which leaves two spaces and an empty pair of brackets.
  const http::Failure failure(http::Failure::Kind::Unreachable,
                              "no reply from https://up.example/u?t=secret (https://up.example)");
  EXPECT_EQ(transport_text(failure, "https://up.example/u?t=secret"), "no reply from  ()");
}

// The extra condition on the first row below: the row applies only when the reason contains an x.
bool mentions_x(std::string_view reason) { return reason.find('x') != std::string_view::npos; }

TEST(CloudSend, TheFirstRowThatCoversTheStatusWordsTheRefusal) {
  // Both rows cover 400, so their order matters. "x-key" meets the first row's condition and gives
  // "key (x-key)"; "other" fails it and falls to the second row, giving "down (other)". 404 is in
  // neither row and gets the general sentence with the service's name.
  const Service service{"Test",
                        {{{400}, "key ({})", mentions_x}, {{400, 500}, "down ({})"}},
                        [](std::string_view body) { return reason_at(body, {{"why"}}); }};
  struct Case { int status; std::string body; std::string message; };
  const Case cases[] = {
      {400, R"({"why":"x-key"})", "key (x-key)"},
      {400, R"({"why":"other"})", "down (other)"},
      {500, "plain", "down (plain)"},
      {404, R"({"why":3})", R"(Test answered 404 Not Found ({"why":3}). Resume to try again.)"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.routes().Get("/r", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    server.start();
    EXPECT_EQ(error_text([&] { send(service, http::Request(http::Method::Get, server.url("/r")), {}); }), c.message)
        << c.status;
  }
}

TEST(CloudSend, NoServiceShowsTheAddressOfAFailedRequest) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/upload/session?upload_id=secret";
  for (const Service* service : {&elevenlabs::service(), &assemblyai::service()}) {
    const std::string text = error_text([&] { send(*service, http::Request(http::Method::Get, url), {}); });
    // rfind with position 0 can match only at the start, so this checks how the text begins.
    EXPECT_EQ(text.rfind("Could not reach " + service->name + ": ", 0), 0u) << text;
    EXPECT_EQ(text.find("upload_id"), std::string::npos) << text;
    EXPECT_EQ(text.find("http://"), std::string::npos) << text;
  }
}

// Whether an exchange settles what its request made at the service: what the
// service answered itself does, and so does a request that never reached it;
// whatever else came in the answer's place leaves the outcome unknown.
TEST(CloudSend, OnlyAnAnswerOfTheServiceOrARequestThatNeverLeftSettlesItsOutcome) {
  const Service& service = assemblyai::service();
  struct Case {
    std::string name;
    // Prepares the server as well as naming the address, which is why it is given the server.
    std::function<std::string(FakeServer&)> url;
    bool settled;
  };
  const auto route = [](int status, std::string body) {
    // Captured by value because the returned function runs after route's own parameters are gone.
    return [status, body](FakeServer& server) {
      server.routes().Post("/t", [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
      });
      return server.url("/t");
    };
  };
  const auto failing = [&](testing::Fate fate) {
    // The route would give a good 200 answer; the fate then spoils it on the way back, so the work
    // was done but its result is not known.
    return [fate, answer = route(200, R"({"id":"t-1"})")](FakeServer& server) {
      server.fail_after_work("POST", "/t", fate);
      return answer(server);
    };
  };
  // The body decides for a 500: the service's JSON error settles the outcome, a strange HTML page
  // does not. A 404 settles it in either wording. With no connection nothing was sent, so that is
  // settled too.
  std::vector<Case> cases = {
      {"an answer", route(200, R"({"id":"t-1"})"), true},
      {"a refusal", route(401, R"({"error":"Authentication error"})"), true},
      {"a refusal in other words", route(404, "<html>Not Found</html>"), true},
      {"the service's own 500", route(500, R"({"error":"Internal error"})"), true},
      {"a 500 in other words", route(500, "<html>oops</html>"), false},
      {"no connection", [](FakeServer&) { return "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/t"; },
       true},
  };
  // Adds one row for each way of losing an answer, and none of them may count as settled.
  for (const testing::Fate fate : testing::kFates) cases.push_back({testing::fate_name(fate), failing(fate), false});
  for (const Case& c : cases) {
    FakeServer server;
    // Must come before start(), since this call adds the route and any failure the server is to
    // act out.
    const std::string url = c.url(server);
    server.start();
    http::Request request(http::Method::Post, url, {}, http::Body::json({{"audio_url", "u"}}));
    // Keeps the wait short, at 300 ms, when an answer stalls.
    request.limits.stall = std::chrono::milliseconds(300);
    EXPECT_EQ(settled(service, exchange(request, {})), c.settled) << c.name;
  }
}

}  // namespace
}  // namespace varnelle::engines
