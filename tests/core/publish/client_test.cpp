// The site client against the fake site: the address rule, the sign-in and
// every answer it can get, the judging of admin replies, and the listings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/publish/client.hpp"
#include "fakes/http_server.hpp"
#include "fakes/site.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::publish {
namespace {

using namespace std::chrono_literals;
using testing::error_text;
using testing::FakeSite;
using Fault = FakeSite::Fault;

TEST(PublishAddress, TrimsAndAcceptsOnlyHttpsOrThisComputer) {
  struct Case { std::string typed; std::string base; bool accepted; };
  const Case cases[] = {
      {"  https://admin.sorella.tv//  ", "https://admin.sorella.tv", true},
      {"https://", "https:", false},
      {"", "", false},
      {"HTTPS://admin.sorella.tv", "HTTPS://admin.sorella.tv", false},
      {"http://localhost", "http://localhost", true},
      {"http://localhost:8080/", "http://localhost:8080", true},
      {"http://127.0.0.1:5173/admin", "http://127.0.0.1:5173/admin", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://admin.sorella.tv", "http://admin.sorella.tv", false},
      // Hosts that only begin like this computer's name.
      {"http://localhost.example.net", "http://localhost.example.net", false},
      {"http://127.0.0.1@example.net", "http://127.0.0.1@example.net", false},
      {"http://127.0.0.1.example.net:80", "http://127.0.0.1.example.net:80", false},
      {"http://localhost:8080@example.net", "http://localhost:8080@example.net", false},
      {"http://localhost:", "http://localhost:", false},
      {"http://localhostx", "http://localhostx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_url(c.typed), c.base) << c.typed;
    EXPECT_EQ(accepts_address(base_url(c.typed)), c.accepted) << c.typed;
  }
}

TEST(PublishSignIn, ARefusedAddressSendsNothing) {
  FakeSite site;
  const std::string port = site.url().substr(site.url().rfind(':'));
  // This one would reach the fake: curl takes "127.0.0.1@" as a user name.
  for (const std::string& address :
       std::vector<std::string>{"http://127.0.0.1@127.0.0.1" + port, "http://localhost.localdomain" + port})
    EXPECT_EQ(error_text([&] { Client::login(address, site.email, site.password); }),
              "The site address must start with https://.")
        << address;
  EXPECT_TRUE(site.requests().empty());
}

TEST(PublishSignIn, SendsTheTrimmedEmailAndThePasswordAsTyped) {
  FakeSite site;
  site.password = "  pass word ";
  const Client client = Client::login(" " + site.url() + "/ ", "  admin@example.com\n", "  pass word ");
  EXPECT_EQ(client.base(), site.url());
  const auto sent = site.requests("POST", "/api/admin/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"admin@example.com","password":"  pass word "})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("Cookie"));
  EXPECT_FALSE(sent[0].has_header("Origin"));

  // Later calls carry the session and the origin.
  client.genres();
  const auto listed = site.requests("GET", "/api/admin/genres");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Cookie"), "rb_session=tok-1");
  EXPECT_EQ(listed[0].header("Origin"), site.url());
}

TEST(PublishSignIn, EveryRefusalInTheUsersWords) {
  struct Case { const char* name; Fault fault; std::string error; };
  const Case cases[] = {
      {"no sign-in route", Fault::answer("POST", "/api/admin/login", 404, R"({"error":"x"})"),
       "This site has no desktop sign-in (/api/admin/login). Update the site, then try again."},
      {"site's words", Fault::answer("POST", "/api/admin/login", 401, R"({"error":"Wrong password."})"),
       "The site said: Wrong password."},
      {"no words", Fault::answer("POST", "/api/admin/login", 401, ""), "The site answered 401 Unauthorized."},
      {"conflict", Fault::answer("POST", "/api/admin/login", 409, R"({"error":"Busy."})"), "The site said: Busy."},
      {"unknown status", Fault::answer("POST", "/api/admin/login", 599, "oops"),
       "The site answered 599 <unknown status code>."},
      {"empty token", Fault::answer("POST", "/api/admin/login", 200, R"({"token":""})"),
       "The site signed in but sent no session."},
      {"no token", Fault::answer("POST", "/api/admin/login", 200, R"({"ok":true})"),
       "The site signed in but sent no session."},
      {"token of another type", Fault::answer("POST", "/api/admin/login", 201, R"({"token":7})"),
       "The site signed in but sent no session."},
      {"not JSON", Fault::answer("POST", "/api/admin/login", 200, "<html>"), "could not read JSON: "},
      {"cut body", Fault::of(Fault::Kind::CutBody, "POST", "/api/admin/login"), "Could not reach the site: "},
  };
  for (const auto& c : cases) {
    FakeSite site;
    site.inject(c.fault);
    const std::string text = error_text([&] { Client::login(site.url(), site.email, site.password); });
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name << ": " << text;
    EXPECT_EQ(text.find(site.password), std::string::npos) << c.name;
  }
  const std::string unreachable =
      error_text([] { Client::login("http://127.0.0.1:" + std::to_string(testing::closed_port()), "a", "b"); });
  EXPECT_EQ(unreachable.rfind("Could not reach the site: ", 0), 0u) << unreachable;
  EXPECT_NE(unreachable.find(". Check the connection, then resume."), std::string::npos) << unreachable;
}

TEST(PublishSignIn, ASiteThatSaysNothingIsUnreachableWithinTheLimit) {
  // It takes the connection, and then the sign-in, a listing or an upload's
  // ask waits on it for ever.
  testing::FakeServer quiet;
  quiet.routes().Post("/api/admin/login", [&quiet](const httplib::Request&, httplib::Response&) {
    while (!quiet.stopping()) std::this_thread::sleep_for(10ms);
  });
  quiet.start();
  FakeSite site;
  const http::Limits limits{1s, 300ms};
  const Client client = Client::login(site.url(), site.email, site.password, {}, limits);
  const auto file = testing::temp_dir("quiet") / "poster.png";
  testing::write_text(file, "poster");

  struct Case { const char* name; std::function<void()> call; };
  const Case cases[] = {
      {"sign-in", [&] { Client::login(quiet.url(), site.email, site.password, {}, limits); }},
      {"listing", [&] { client.series(); }},
      {"upload", [&] { client.upload("image", file, [](float) {}); }},
  };
  site.hold("GET", "/api/admin/series");
  site.hold("GET", "/api/upload");
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(c.call),
              "Could not reach the site: nothing came or went for 0.3 s. Check the connection, then resume.")
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, testing::scaled(3s)) << c.name;
  }
  site.release();
}

TEST(PublishSend, HandsOverSuccessesAndConflictsAndWordsTheRest) {
  FakeSite site;
  const Client client = Client::login(site.url(), site.email, site.password);
  struct Case { const char* name; Fault fault; long status; std::string json; std::string error; };
  const Case cases[] = {
      {"conflict with JSON", Fault::answer("GET", "/api/admin/genres", 409, R"({"offset":5})"), 409,
       R"({"offset":5})", ""},
      {"empty success", Fault::answer("GET", "/api/admin/genres", 200, ""), 200, "null", ""},
      {"success not JSON", Fault::answer("GET", "/api/admin/genres", 201, "ok"), 201, "null", ""},
      {"lost session, whatever it says", Fault::answer("GET", "/api/admin/genres", 404, R"({"error":"x"})"),
       0, "", "The site did not accept the sign-in. Sign in again in Settings."},
      {"site's words", Fault::answer("GET", "/api/admin/genres", 500, R"({"error":"Disk full"})"), 0, "",
       "The site said: Disk full"},
      {"words not a text", Fault::answer("GET", "/api/admin/genres", 400, R"({"error":{"a":1}})"), 0, "",
       "The site answered 400 Bad Request."},
      {"no words", Fault::answer("GET", "/api/admin/genres", 503, "busy"), 0, "",
       "The site answered 503 Service Unavailable."},
      {"dropped", Fault::of(Fault::Kind::Drop, "GET", "/api/admin/genres"), 0, "", "Could not reach the site: "},
      {"cut body", Fault::of(Fault::Kind::CutBody, "GET", "/api/admin/genres"), 0, "", "Could not reach the site: "},
  };
  for (const auto& c : cases) {
    site.inject(c.fault);
    if (c.error.empty()) {
      const Answer answer = client.send(client.req(http::Method::Get, "/api/admin/genres"));
      EXPECT_EQ(answer.status, c.status) << c.name;
      EXPECT_EQ(answer.json.dump(), c.json) << c.name;
    } else {
      const std::string text = error_text([&] { client.send(client.req(http::Method::Get, "/api/admin/genres")); });
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name << ": " << text;
    }
  }
}

TEST(PublishSend, OnlyA4xxSaysTheSiteMadeNothing) {
  // An episode added with each answer; whether the call hears that nothing was made.
  FakeSite site;
  site.add_series({{"id", 9}, {"title", "a"}, {"slug", "a"}, {"published", 0}, {"episodes", 0}, {"last_season", 0}});
  const Client client = Client::login(site.url(), site.email, site.password);
  struct Case { std::string name; std::function<void()> arm; bool nothing_made; };
  std::vector<Case> cases;
  for (const int status : {400, 401, 403, 404, 409, 422})
    cases.push_back({std::to_string(status), [&site, status] {
                       site.inject(Fault::answer("POST", "/api/admin/episodes", status, R"({"error":"No."})"));
                     }, true});
  for (const int status : {500, 502, 503, 504})
    cases.push_back({std::to_string(status) + " before any work", [&site, status] {
                       site.inject(Fault::answer("POST", "/api/admin/episodes", status, R"({"error":"Later."})"));
                     }, false});
  cases.push_back({"500 after the work", [&site] { site.inject(Fault::made("POST", "/api/admin/episodes", 500)); },
                   false});
  cases.push_back({"closed before any work",
                   [&site] { site.inject(Fault::of(Fault::Kind::Drop, "POST", "/api/admin/episodes")); }, false});
  for (const testing::Fate fate : testing::kFates)
    if (fate != testing::Fate::Stall)  // its wait is the limit's; a job's test tries it
      cases.push_back({testing::fate_name(fate),
                       [&site, fate] { site.fail_after_work("POST", "/api/admin/episodes", fate); }, false});
  for (const auto& c : cases) {
    c.arm();
    bool heard = false;
    const std::string error =
        error_text([&] { client.add_episode(9, "video/a", 60, "The boat", std::nullopt, {}, [&] { heard = true; }); });
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(heard, c.nothing_made) << c.name << ": " << error;
  }
  // Nor did a request that never reached the site: no connection was made.
  http::Request unsent = client.req(http::Method::Post, "/api/admin/episodes");
  unsent.url = fmt::format("http://127.0.0.1:{}/api/admin/episodes", testing::closed_port());
  bool heard = false;
  const std::string error = error_text([&] { client.send(unsent, {}, Conflict::Refusal, [&] { heard = true; }); });
  EXPECT_TRUE(error.starts_with("Could not reach the site: ")) << error;
  EXPECT_TRUE(heard) << "a request that never left settles as nothing made";
}

TEST(PublishSend, TransientFailuresAreTheUnreachedTheBusyAndBare5xx) {
  struct Case { std::string text; bool transient; };
  const Case cases[] = {
      {"Could not reach the site: Connection refused. Check the connection, then resume.", true},
      {"The site answered 503 Service Unavailable.", true},
      {"The site answered 502 Bad Gateway.", true},
      {"The site said: This upload is already being processed", true},
      {"The site answered 400 Bad Request.", false},
      {"The site did not accept the sign-in. Sign in again in Settings.", false},
      {"The site said: Internal trouble", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(Error::message(c.text)), c.transient) << c.text;
}

TEST(PublishListings, ReadSeriesAndGenresStrictly) {
  FakeSite site;
  const Client client = Client::login(site.url(), site.email, site.password);
  site.set_reply("series",
                 R"({"series":[{"id":7,"title":"Rain","title_km":"ភ្លៀង","slug":"rain","published":1,"episodes":12,)"
                 R"("last_season":2,"extra":true},{"id":-3,"title":"Draft","slug":"d","published":0,"episodes":0,"last_season":0}]})");
  EXPECT_EQ(client.series(), (std::vector<SiteSeries>{{7, "Rain", "ភ្លៀង", "rain", 1, 12, 2}, {-3, "Draft", "", "d", 0, 0, 0}}));
  json::Ordered written = client.series().front();
  EXPECT_EQ(written.dump(),
            R"({"id":7,"title":"Rain","title_km":"ភ្លៀង","slug":"rain","published":1,"episodes":12,"last_season":2})");

  struct Case { const char* name; int status; std::string body; std::string error; };
  const Case series[] = {
      {"empty", 200, R"({"series":[]})", "no error"},
      {"no last_season", 200, R"({"series":[{"id":1,"title":"a","slug":"a","published":0,"episodes":0}]})",
       "could not read JSON: missing field `last_season`"},
      {"null Khmer title", 200,
       R"({"series":[{"id":1,"title":"a","title_km":null,"slug":"a","published":0,"episodes":0,"last_season":0}]})",
       "could not read JSON: invalid type: null"},
      {"negative count", 200, R"({"series":[{"id":1,"title":"a","slug":"a","published":0,"episodes":-1,"last_season":0}]})",
       "could not read JSON: invalid value: integer `-1`"},
      {"number as text", 200, R"({"series":[{"id":"1","title":"a","slug":"a","published":0,"episodes":0,"last_season":0}]})",
       "could not read JSON: invalid type: string"},
      {"no list", 200, R"({"items":[]})", "could not read JSON: missing field `series`"},
      {"not a list", 200, R"({"series":{}})", "could not read JSON: invalid type: map"},
      {"not allowed", 405, "", "This site cannot list its series yet. Update the site, then try again."},
      {"not allowed, in words", 405, R"({"error":"Listing is off."})", "The site said: Listing is off."},
  };
  for (const auto& c : series) {
    site.set_reply("series", c.body, c.status);
    const std::string text = error_text([&] { client.series(); });
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name << ": " << text;
  }

  site.set_reply("genres", R"({"genres":[{"id":3,"name":"Drama","name_km":"ល្ខោន"},{"id":7,"name":"Comedy"}]})");
  EXPECT_EQ(client.genres(), (std::vector<Genre>{{3, "Drama", "ល្ខោន"}, {7, "Comedy", ""}}));
  const Case genres[] = {
      {"empty", 200, R"({"genres":[]})", "no error"},
      {"not allowed is plain", 405, "", "The site answered 405 Method Not Allowed."},
      {"no name", 200, R"({"genres":[{"id":3}]})", "could not read JSON: missing field `name`"},
      {"fraction id", 200, R"({"genres":[{"id":3.5,"name":"a"}]})", "could not read JSON: invalid type: floating point"},
  };
  for (const auto& c : genres) {
    site.set_reply("genres", c.body, c.status);
    const std::string text = error_text([&] { client.genres(); });
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name << ": " << text;
  }

  // A series' episodes, as the site numbered them, where it lists them: a
  // site without the call answers 404 or 405 there, whatever the session.
  EXPECT_EQ(client.episodes(9), std::nullopt);
  site.serve_episode_listing();
  EXPECT_EQ(client.episodes(9), std::vector<SiteEpisode>{});
  client.add_episode(9, "video/a", 60, "The boat", std::nullopt);
  client.add_episode(9, "video/b", 60, "The harbour", 2);
  EXPECT_EQ(client.episodes(9), (std::vector<SiteEpisode>{{1, "The boat", "video/a"}, {2, "The harbour", "video/b"}}));
  for (const int status : {404, 405}) {
    site.inject(FakeSite::Fault::answer("GET", "/api/admin/series/9/episodes", status, R"({"error":"x"})"));
    EXPECT_EQ(client.episodes(9), std::nullopt) << status;
  }
  site.inject(FakeSite::Fault::answer("GET", "/api/admin/series/9/episodes", 500));
  EXPECT_EQ(error_text([&] { client.episodes(9); }), "The site answered 500 Internal Server Error.");
}

}  // namespace
}  // namespace varnelle::publish
