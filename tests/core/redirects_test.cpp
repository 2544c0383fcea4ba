// Where redirects may take what the studio sends: every caller that carries a
// password, a key or a body is held to its own origin, and only a plain GET
// may go elsewhere. Two services on 127.0.0.1; the first sends every request
// on to the second.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/engines/accounts/key_check.hpp"
#include "core/engines/gemini.hpp"
#include "core/keys.hpp"
#include "core/publish/client.hpp"
#include "fakes/http_server.hpp"
#include "fakes/site.hpp"
#include "fakes/sleeps.hpp"
#include "platform/keystore.hpp"
#include "support/kept.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle {
namespace {
using testing::error_text;
using testing::FakeServer;

TEST(Redirects, OnlyAPlainGetLeavesItsOriginWhateverTheCaller) {
  FakeServer elsewhere, mover;
  // The second service answers every path with a plausible success. A sign-in that followed the
  // redirect would therefore succeed with a foreign token instead of failing quietly.
  elsewhere.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"theirs","models":[]})", "application/json");
  });
  elsewhere.routes().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"theirs"})", "application/json");
  });
  elsewhere.routes().Put(".*", [](const httplib::Request&, httplib::Response&) {});
  const auto send_on = [&elsewhere](const httplib::Request& req, httplib::Response& res) {
    // A 307 keeps the method and the body, so a client that followed it would deliver its POST or
    // PUT here with everything in it.
    res.set_redirect(elsewhere.url(req.path), 307);
  };
  mover.routes().Get(".*", send_on).Post(".*", send_on).Put(".*", send_on);
  elsewhere.start();
  mover.start();

  testing::FakeSite site;
  keystore::MemoryStore saved;
  keys::KeyStore store{saved, "test"};
  store.set(keys::KeyId::Gemini, "gemini-key");
  fakes::Sleeps sleeps;

  struct Case {
    const char* name;
    // Run only when the loop calls it, so the requests it makes fall between the two counts taken
    // there.
    std::function<std::string()> outcome;
    std::string expected;
    bool followed;
  };
  const Case cases[] = {
      {"sign-in",
       [&] {
         return error_text([&] { publish::Client::login(mover.url(), "admin@example.com", "s3cret"); });
       },
       "The site answered 307 Temporary Redirect.", false},
      {"an upload part",
       [&] {
         site.use_storage();
         // Everything but the part itself goes to the working fake site. Only the signed address
         // leads to the redirect.
         site.sign_with(mover.url("/part"));
         const auto file = testing::temp_dir("redirect") / "episode.mp4";
         testing::write_text(file, "episode bytes");
         const auto client = publish::Client::login(site.url(), site.email, site.password);
         // The refused part is retried like other storage refusals, and the recorded sleeps keep
         // those retries from taking real time.
         return error_text([&] { client.upload("video", file, [](float) {}, {}, sleeps.sleeper()); });
       },
       "Storage refused part 1: 307 Temporary Redirect.", false},
      {"a key check",
       [&] {
         const auto verdict = engines::check_with(mover.url("/v1beta/models?pageSize=1"), "x-goog-api-key",
                                                  "gemini-key", {400, 401, 403});
         // The verdict is compared as JSON text, hence the quotes in the expected value. A 307 is
         // none of the listed refusal codes and no success either, so the key is neither accepted
         // nor rejected.
         return json::compact(json::Ordered(verdict));
       },
       R"("unknown")", false},
      {"a Gemini call",
       [&] { return error_text([&] { gemini::generate("m", {{"a", 1}}, testing::Nowhere().kept(), {}, store, mover.url("/v1beta")); }); },
       "Gemini answered 307 Temporary Redirect (). Resume to try again.", false},
      {"a plain GET",
       [&] { return http::send({http::Method::Get, mover.url("/public/file.mp3")}).body; },
       R"({"token":"theirs","models":[]})", true},
  };
  for (const auto& c : cases) {
    // `elsewhere` is shared by all the cases and its list keeps growing, so each case is judged by
    // the difference.
    const std::size_t before = elsewhere.requests().size();
    EXPECT_EQ(c.outcome(), c.expected) << c.name;
    EXPECT_EQ(elsewhere.requests().size() - before, c.followed ? 1u : 0u) << c.name;
  }
  // Looks at everything that arrived over all the cases. The counts above allow just the plain
  // GET, and this confirms that it brought no body, key or cookie along.
  for (const auto& seen : elsewhere.requests()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.body, "");
    EXPECT_FALSE(seen.has_header("x-goog-api-key") || seen.has_header("cookie"));
  }
}

}  // namespace
}  // namespace varnelle
