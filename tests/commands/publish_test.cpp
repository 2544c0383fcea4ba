// The publish commands: signing in and out of a site, its listings, and
// starting and resuming a publish job, through the full command table.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/dispatcher.hpp"
#include "core/publish/client.hpp"
#include "core/settings.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/site.hpp"
#include "support/files.hpp"
#include "support/job_events.hpp"
#include "support/media.hpp"
#include "support/secret_service.hpp"
#include "support/temp_home.hpp"
#include "commands/call.hpp"

namespace varnelle::commands {
namespace {
namespace fs = std::filesystem;
using testing::FakeSite;

// The app with a key store of the test's own, over `store`.
struct Sites {
  // Removes any settings.json already in the shell's config folder, because the tests read that
  // file back and one of them expects it to be absent after a refused sign-in. fs::remove returns
  // false when there is no file, so a fresh folder is no error.
  explicit Sites(keystore::Store& store, std::string service = "test") : keys(store, std::move(service)) {
    fs::remove(shell.config_dir() / "settings.json");
  }
  testing::FakeShell shell;
  chain::Chains chains;
  keys::KeyStore keys;
  jobs::Running running;
  // Members are built in the order they are declared, so `app` has to stay below the shell, the
  // running jobs, the chains and the keys it is built from.
  App app{shell, running, chains, keys};

  // A refused command is recorded as a test failure but does not stop the test: the error's JSON
  // text is parsed and returned in place of the result.
  json::Value ok(const std::string& name, const json::Value& args) {
    const Answer a = testing::call(app, name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return json::parse(a.json);
  }
  // A command that succeeds where a refusal was expected yields "(no error)", so the caller's
  // comparison with the real message fails as well.
  std::string error(const std::string& name, const json::Value& args) {
    const Answer a = testing::call(app, name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.json;
    return a.ok ? "(no error)" : json::parse(a.json).get<std::string>();
  }
  // Loaded from the config folder on each call, so a check sees what the command saved and not a
  // copy held since before it ran.
  Settings settings() const { return Settings::load(shell.config_dir()); }
};

json::Value sign_in(const std::string& site, const std::string& url, const std::string& email,
                    const std::string& password) {
  return {{"site", site}, {"url", url}, {"email", email}, {"password", password}};
}

TEST(PublishCommands, SignInKeepsWhatTheSiteAcceptedAndNothingElse) {
  keystore::MemoryStore store;
  Sites s(store);
  FakeSite site;
  // The spaces are part of the site's password for now. The sign-in trims what was typed, so even
  // an exact copy of this password is refused until the site's own is changed below.
  site.password = "  s3cret ";

  // A wrong password: the site's refusal, and nothing kept.
  EXPECT_EQ(s.error("sorella_sign_in", sign_in("sorella", site.url(), site.email, "wrong")),
            "The site said: Wrong e-mail or password.");
  // A refusal has to leave both places untouched: the key store, which holds the password, and
  // settings.json, which holds the address and the e-mail.
  EXPECT_FALSE(s.keys.get(keys::KeyId::Sorella));
  EXPECT_FALSE(fs::exists(s.shell.config_dir() / "settings.json"));

  // The mend: the password is proved as it is kept, trimmed.
  EXPECT_EQ(s.error("sorella_sign_in", sign_in("sorella", site.url(), site.email, "  s3cret ")),
            "The site said: Wrong e-mail or password.");
  // From here the site's password equals the trimmed one. The next call wraps the address, e-mail
  // and password in spaces, slashes and a newline, and the login body and saved values below show
  // them cleaned.
  site.password = "s3cret";
  EXPECT_TRUE(s.ok("sorella_sign_in", sign_in("sorella", " " + site.url() + "// ", " admin@example.com ", " s3cret\n"))
                  .is_null());
  EXPECT_EQ(site.requests("POST", "/api/admin/login").back().body,
            R"({"email":"admin@example.com","password":"s3cret"})");
  EXPECT_EQ(s.keys.get(keys::KeyId::Sorella), "s3cret");
  EXPECT_EQ(s.settings().sorella_url, site.url());
  EXPECT_EQ(s.settings().sorella_email, "admin@example.com");
  // Signing in to one site writes that site's fields only, so the other address is still its
  // default.
  EXPECT_EQ(s.settings().tavik_url, kTavikDefaultUrl);

  // A password of spaces is refused before anything is sent.
  const auto sent = site.requests().size();
  // " \t " trims to nothing. The request count is taken just before, so an equal count afterwards
  // shows that the refusal came without asking the site.
  EXPECT_EQ(s.error("sorella_sign_in", sign_in("tavik", site.url(), site.email, " \t ")), "The key is empty.");
  EXPECT_EQ(site.requests().size(), sent);
  EXPECT_FALSE(s.keys.get(keys::KeyId::Tavik));

  // Later listings sign in with what was kept.
  EXPECT_EQ(s.ok("publish_genres", {{"site", "sorella"}}), json::Value::array());

  // Signing out drops the password and the e-mail but leaves the address. It answers null, also
  // for a site that has no password kept, so calling it needs no check beforehand.
  EXPECT_TRUE(s.ok("sorella_sign_out", {{"site", "sorella"}}).is_null());
  EXPECT_FALSE(s.keys.get(keys::KeyId::Sorella));
  EXPECT_EQ(s.settings().sorella_url, site.url()) << "the address stays for the next sign-in";
  EXPECT_EQ(s.settings().sorella_email, "");
  EXPECT_TRUE(s.ok("sorella_sign_out", {{"site", "tavik"}}).is_null()) << "never signed in";
}

// Signing in under another account that cannot be kept whole leaves the
// account before signed in, its password with its own address and e-mail.
TEST(PublishCommands, ASignInThatCannotBeKeptLeavesTheOneBefore) {
  keystore::MemoryStore store;
  Sites s(store);
  FakeSite before, after;
  // A different e-mail makes the two accounts distinguishable in the saved settings, so a
  // half-finished switch would show.
  after.email = "other@example.com";
  s.ok("sorella_sign_in", sign_in("sorella", before.url(), before.email, before.password));
  const Settings kept = s.settings();

  // The second site's login details are right, so the sign-in gets as far as keeping the password
  // and fails there. The settings must then not have moved to the new address.
  store.fail_with("the keychain is locked");
  EXPECT_EQ(s.error("sorella_sign_in", sign_in("sorella", after.url(), after.email, after.password)),
            "keychain: the keychain is locked");
  // The store has to work again before the listing below, which needs the first account's password
  // from it.
  store.fail_with(std::nullopt);
  EXPECT_EQ(s.settings().sorella_url, kept.sorella_url);
  EXPECT_EQ(s.settings().sorella_email, kept.sorella_email);
  EXPECT_EQ(s.ok("publish_genres", {{"site", "sorella"}}), json::Value::array()) << "still signed in as before";
}

TEST(PublishCommands, ListingsAnswerTheSitesRecordsOrSayWhatIsMissing) {
  keystore::MemoryStore store;
  Sites s(store);
  FakeSite site;
  // With no password kept, a listing is refused by name of the site and sends nothing, as the
  // empty request list below confirms.
  EXPECT_EQ(s.error("publish_series", {{"site", "sorella"}}), "No Sorella password is saved. Sign in in Settings first.");
  EXPECT_EQ(s.error("publish_genres", {{"site", "tavik"}}), "No Tavik password is saved. Sign in in Settings first.");
  EXPECT_TRUE(site.requests().empty());
  // The site's name is checked while the arguments are read, so an unknown one gives an argument
  // error and not the missing-password message.
  EXPECT_EQ(s.error("publish_series", {{"site", "youtube"}}),
            "invalid args `site` for command `publish_series`: unknown variant `youtube`, expected `sorella` or `tavik`");

  // One command serves both sites: the `site` argument, not the command's name, decides which
  // account is kept.
  s.ok("sorella_sign_in", sign_in("tavik", site.url(), site.email, site.password));
  // The record lacks `title_km` and carries an `extra` field. The answer fills the first with an
  // empty string and drops the second.
  site.add_series({{"id", 7}, {"title", "Rain"}, {"slug", "rain"}, {"published", 0}, {"episodes", 3},
                   {"last_season", 1}, {"extra", "x"}});
  site.add_genre({{"id", 2}, {"name", "Drama"}, {"name_km", "ល្ខោន"}});
  // The raw text is compared, not parsed values, so the order and the set of the fields are held
  // fixed too.
  EXPECT_EQ(testing::call(s.app, "publish_series", {{"site", "tavik"}}).json,
            R"([{"id":7,"title":"Rain","title_km":"","slug":"rain","published":0,"episodes":3,"last_season":1}])");
  EXPECT_EQ(testing::call(s.app, "publish_genres", {{"site", "tavik"}}).json,
            R"([{"id":2,"name":"Drama","name_km":"ល្ខោន"}])");
}

TEST(PublishCommands, SignInAndOutOnTheSecretServiceLeaveThePasswordInNoFile) {
  SKIP_WITHOUT_SECRET_SERVICE();
  // The service name is the test's own, which keeps its entries apart from others in the same
  // secret store.
  const std::string service = testing::own_service();
  Sites s(keystore::system(), service);
  FakeSite site;
  // A distinctive password keeps the file search at the end from matching unrelated text by
  // chance.
  site.password = "unmistakable-Pa55word-4711";
  s.ok("sorella_sign_in", sign_in("sorella", site.url(), site.email, site.password));
  // A second KeyStore over the same service has nothing remembered from the sign-in, so a match
  // has to come from the system store itself.
  EXPECT_EQ(keys::KeyStore(keystore::system(), service).get(keys::KeyId::Sorella), site.password)
      << "a fresh run reads it from the store";
  EXPECT_EQ(s.ok("publish_genres", {{"site", "sorella"}}), json::Value::array());
  s.ok("sorella_sign_out", {{"site", "sorella"}});
  EXPECT_FALSE(keys::KeyStore(keystore::system(), service).get(keys::KeyId::Sorella));

  // Reads each regular file under the test home, at any depth. Folders and other entries are
  // skipped because they have no text to search.
  for (const auto& entry : fs::recursive_directory_iterator(testing::home())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::read_text(entry.path()).find(site.password), std::string::npos) << entry.path();
  }
}

TEST(PublishCommands, StartPublishRunsTheJobAndResumeJobResumesIt) {
  FakeSite site;
  testing::FakeApp fake;
  // The request below carries an e-mail but no password, so the job depends on the one remembered
  // here in the shared key store.
  keys::shared().remember(keys::KeyId::Sorella, site.password);
  const fs::path dir = testing::temp_dir("Film");
  ASSERT_TRUE(testing::make_video(dir / "ep1.mp4"));
  json::Value request = {{"url", site.url()},
                         {"email", site.email},
                         {"dir", dir.string()},
                         {"series", {{"title", "Tea Time"}}},
                         {"episodes", {{{"path", (dir / "ep1.mp4").string()}, {"title", "One"}}}}};

  const Answer refused = testing::call(fake.app, "start_publish", {{"settings", {{"url", "x"}}}});
  EXPECT_EQ(json::parse(refused.json), "invalid args `settings` for command `start_publish`: missing field `email`");

  // The login and the new series go through, and the fault hits the adding of the episode. The job
  // therefore fails with work already done, which is what a resume needs.
  site.inject(FakeSite::Fault::answer("POST", "/api/admin/episodes", 503, ""));
  const Answer started = testing::call(fake.app, "start_publish", {{"settings", request}});
  ASSERT_TRUE(started.ok) << started.json;
  const json::Value job = json::parse(started.json);
  EXPECT_EQ(job["tool"], "publish");
  EXPECT_EQ(job["state"], "queued");
  EXPECT_EQ(job["parts_total"], 2);
  const std::string id = job["id"];
  EXPECT_EQ(testing::wait_state(fake.shell, id, "failed")["error"], "The site answered 503 Service Unavailable.");
  // Waits on the running jobs, not just on the report of the failure, so that the resume does not
  // meet the same job still at work.
  testing::settle(fake.running, id);

  const Answer resumed = testing::call(fake.app, "resume_job", {{"dir", dir.string()}, {"id", id}});
  ASSERT_TRUE(resumed.ok) << resumed.json;
  EXPECT_EQ(testing::wait_state(fake.shell, id, "done")["output"], site.url() + "/admin/series/41");
  // Two runs, two logins: the failed run signed in once and the resumed run once more.
  EXPECT_EQ(site.logins(), 2);
}

TEST(PublishCommands, StartPublishCarriesTheUsersChoiceForALostAnswer) {
  // The site adds the episode and a gateway loses the answer; another folder
  // adds one too, so the series' count cannot tell, and the job stops.
  FakeSite site;
  testing::FakeApp fake;
  keys::shared().remember(keys::KeyId::Sorella, site.password);
  // The series starts with 3 episodes, which is the count the lost answer is later judged against.
  site.add_series({{"id", 12}, {"title", "Old"}, {"slug", "old"}, {"published", 1}, {"episodes", 3}, {"last_season", 0}});
  const fs::path dir = testing::temp_dir("Film");
  ASSERT_TRUE(testing::make_video(dir / "ep1.mp4"));
  const json::Value request = {{"url", site.url()},
                               {"email", site.email},
                               {"dir", dir.string()},
                               {"series", json::Value::object()},
                               {"series_id", 12},
                               {"episodes", {{{"path", (dir / "ep1.mp4").string()}, {"title", "One"}}}}};
  // A `settle` value outside the two known ones is refused with the arguments, before a job
  // exists.
  EXPECT_EQ(json::parse(testing::call(fake.app, "start_publish", {{"settings", request}, {"settle", "maybe"}}).json),
            "invalid args `settle` for command `start_publish`: unknown variant `maybe`, expected `on_site` or `post`");

  // Unlike an injected refusal, the site does the work first and only its answer is lost, so the
  // episode is there although the job sees a failure.
  site.fail_after_work("POST", "/api/admin/episodes", testing::Fate::BadGateway);
  const std::string id = json::parse(testing::call(fake.app, "start_publish", {{"settings", request}}).json)["id"];
  testing::wait_state(fake.shell, id, "failed");
  testing::settle(fake.running, id);
  // With the lost add and this one the series has gained two episodes. The count alone no longer
  // shows whether the job's own episode is among them.
  publish::Client::login(site.url(), site.email, site.password).add_episode(12, "video/theirs", 60, "Theirs", {});
  ASSERT_TRUE(testing::call(fake.app, "start_publish", {{"settings", request}}).ok);
  // The last argument skips the first run's "failed" report, so this waits for the failure of the
  // second run.
  EXPECT_TRUE(testing::wait_state(fake.shell, id, "failed", 1).value("error", "").starts_with(
      "The site's answer to adding episode 1 \"One\" to series 12 was lost"));
  testing::settle(fake.running, id);

  // "on_site" tells the job that its episode did arrive, so it goes on without adding it again.
  // Another add would make three episodes at the site, and the check below allows two.
  ASSERT_TRUE(testing::call(fake.app, "start_publish", {{"settings", request}, {"settle", "on_site"}}).ok);
  const json::Value done = testing::wait_state(fake.shell, id, "done");
  ASSERT_EQ(done.value("state", ""), "done");
  EXPECT_TRUE(testing::has_line(done, "Episode 1 is number 0 on the site"));
  EXPECT_EQ(site.episodes().size(), 2u) << "this folder's once, and the other folder's";
}

}  // namespace
}  // namespace varnelle::commands
