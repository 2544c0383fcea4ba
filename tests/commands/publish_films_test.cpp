// Two films of one library published into one series: their jobs have the
// same id, each in its own folder, and each film's press runs its own job.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "commands/call.hpp"
#include "core/keys.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/site.hpp"
#include "support/job_events.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands {
namespace {
namespace fs = std::filesystem;
using testing::FakeSite;

TEST(PublishFilms, EachFilmsPressRunsItsOwnJobWhileAnotherFilmsJobOfTheSameIdRuns) {
  FakeSite site;
  testing::FakeApp fake;
  keys::shared().remember(keys::KeyId::Sorella, site.password);
  site.add_series({{"id", 41}, {"title", "Sea"}, {"slug", "sea"}, {"published", 1}, {"episodes", 3}, {"last_season", 0}});
  struct Film {
    fs::path dir;
    json::Value request;
  };
  const auto film = [&](const std::string& name) {
    const fs::path dir = testing::temp_dir(name);
    EXPECT_TRUE(testing::make_video(dir / "ep1.mp4"));
    return Film{dir, {{"url", site.url()},
                      {"email", site.email},
                      {"dir", dir.string()},
                      {"series", json::Value::object()},
                      {"series_id", 41},
                      {"episodes", {{{"path", (dir / "ep1.mp4").string()}, {"title", name + " one"}}}}}};
  };
  const Film a = film("A"), b = film("B"), c = film("C");
  const auto press = [&](const Film& f) {
    const Answer answer = testing::call(fake.app, "start_publish", {{"settings", f.request}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? json::parse(answer.json) : json::Value::object();
  };

  // Film A's add is refused by a gateway before the site does anything.
  site.inject(FakeSite::Fault::answer("POST", "/api/admin/episodes", 502, "<html>Bad Gateway</html>"));
  const std::string id = press(a).value("id", "");
  EXPECT_EQ(testing::wait_state_in(fake.shell, a.dir, id, "failed").value("error", ""),
            "The site answered 502 Bad Gateway.");
  testing::settle(fake.running, id);

  // Film B publishes into the same series, under the same id, and the site is slow to answer its add.
  site.hold("POST", "/api/admin/episodes");
  EXPECT_EQ(press(b).value("id", ""), id);
  ASSERT_TRUE(site.held());

  // Film A, then film C with no job yet, press Publish: each runs its own job to its end.
  for (const Film* f : {&a, &c}) {
    const json::Value answer = press(*f);
    EXPECT_EQ(answer.value("id", ""), id);
    EXPECT_EQ(answer.value("dir", ""), f->dir.string()) << "answered with another film's job";
    const json::Value done = testing::wait_state_in(fake.shell, f->dir, id, "done");
    EXPECT_EQ(done.value("output", ""), site.url() + "/admin/series/41") << f->dir;
  }
  const std::vector<json::Value> told = testing::reports(fake.shell, id, b.dir);
  EXPECT_TRUE(!told.empty() && told.back().value("state", "") == "running") << "B waits for its add";

  site.release();
  EXPECT_EQ(testing::wait_state_in(fake.shell, b.dir, id, "done").value("state", ""), "done");
  std::multiset<std::string> titles;
  for (const json::Value& episode : site.episodes()) titles.insert(episode.value("title", ""));
  EXPECT_EQ(titles, (std::multiset<std::string>{"A one", "B one", "C one"})) << "each film's episode, once";
}

}  // namespace
}  // namespace varnelle::commands
