// Two films publish to one series of a site that lists no series' episodes:
// what one film's lost answer comes to is settled by what the studio knows
// of the other's posts, through the real job engine, whether the two lie
// in one library or not. Both films' jobs to one series share one id, so
// each report is followed by its film's folder.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <functional>
#include <thread>

#include "core/jobs/task.hpp"
#include "core/publish/job.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/start.hpp"
#include "fakes/site.hpp"
#include "support/files.hpp"
#include "support/job_events.hpp"
#include "support/library.hpp"
#include "support/media.hpp"

namespace varnelle::publish {
namespace {
namespace fs = std::filesystem;
using testing::Before;
using testing::FakeSite;

const std::string& episode_video() {
  static const std::string bytes = [] {
    const fs::path video = testing::temp_dir("Video") / "video.mp4";
    EXPECT_TRUE(testing::make_video(video, 0.5));
    return testing::read_text(video);
  }();
  return bytes;
}

// Where the folders of A and B lie.
enum class Where {
  OneLibrary,  // two films of one library
  BOutside,    // A a film of the library; B a folder outside it (a Split's chunks
               // beside a video), published from without a film
  AOutside,    // the two swapped
  Linked,      // two films of one library, A's reached through a link to it
};

// Two folders, A and B, each with one episode to publish, and the site
// signed in to.
struct Films {
  FakeSite site;
  testing::Library lib;  // after the site: its tasks end before the site goes
  fs::path a, b;

  explicit Films(Where where = Where::OneLibrary)
      : a(where == Where::AOutside ? testing::temp_dir("Chunks") : lib.film("A", 1)),
        b(where == Where::BOutside ? testing::temp_dir("Chunks") : lib.film("B", 2)) {
    if (where == Where::Linked) {
      const fs::path link = testing::temp_dir("Link") / "library";
      fs::create_directory_symlink(lib.dir, link);
      a = link / "A";
    }
    keys::shared().remember(keys::KeyId::Sorella, site.password);
    for (const auto& [dir, name] : {std::pair{a, "a.mp4"}, std::pair{b, "b.mp4"}}) testing::write_text(dir / name, episode_video());
    // The Lighthouse: eight episodes on the site.
    site.add_series({{"id", 12}, {"title", "The Lighthouse"}, {"slug", "the-lighthouse"}, {"published", 1},
                     {"episodes", 8}, {"last_season", 0}});
  }
  // A's request adds "Low Tide", B's "Night Swim", to `series` (none: a new one).
  Settings request(const fs::path& film, std::optional<std::int64_t> series, const std::string& slug = "") const {
    Settings r;
    r.url = site.url();
    r.email = site.email;
    r.dir = film;
    r.series.title = film == a ? "Harbour" : "Quay";
    r.series.slug = slug;
    r.series_id = series;
    r.episodes = {{film / (film == a ? "a.mp4" : "b.mp4"), film == a ? "Low Tide" : "Night Swim"}};
    return r;
  }
  // Starts (or starts again) the request's job and follows it to its end.
  json::Value publish(const Settings& r) { return follow(r.dir, start(lib.fake.app, r).id); }
  json::Value resume(const fs::path& film, const std::string& id) {
    jobs::spawn(lib.fake.app, jobs::Job::load(jobs::Job::path(film, id)));
    return follow(film, id);
  }
  // How many times `title` was sent to the site.
  std::ptrdiff_t sent(const std::string& title) const {
    const auto posts = site.requests("POST", "/api/admin/episodes");
    return std::count_if(posts.begin(), posts.end(),
                         [&](const testing::SeenRequest& r) { return json::parse(r.body)["title"] == title; });
  }

 private:
  // The end (done or failed) of the run of job `id` of `film` just begun.
  json::Value follow(const fs::path& film, const std::string& id) {
    const auto ended = [&](const json::Value& j) {
      return j["dir"] == film.string() && (j["state"] == "done" || j["state"] == "failed");
    };
    const std::size_t before = runs_ended_[film.string() + id]++;
    const json::Value last = testing::wait_job(lib.fake.shell, id, ended, before);
    testing::settle(lib.fake.running, id);
    return last;
  }
  std::map<std::string, std::size_t> runs_ended_;
};

std::string error_of(const json::Value& job) { return job.value("error", ""); }

TEST(PublishFilms, AnotherFilmsEpisodeIsNeverTakenForThisFilmsLostPost) {
  // A's add fails before the site does any work; B's episode is added to the
  // same series; then A goes on. A's episode is posted once, after B's.
  struct Case {
    Before way;
    bool made_by_a;  // the series is one A made, which B chose on the site
    bool again;      // A is published again instead of resumed
  };
  const Case cases[] = {
      {Before::BadGateway, false, false}, {Before::Updating, false, true}, {Before::Dropped, false, false},
      {Before::BadGateway, true, true},   {Before::Dropped, true, false},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("{}{}{}", testing::before_name(c.way), c.made_by_a ? ", a series A made" : "",
                                         c.again ? ", published again" : ", resumed");
    Films f;
    const Settings a = f.request(f.a, c.made_by_a ? std::nullopt : std::optional<std::int64_t>(12));
    f.site.fail_before_work("POST", "/api/admin/episodes", c.way);
    const json::Value stopped = f.publish(a);
    EXPECT_EQ(stopped["state"], "failed") << name;
    const std::string error = error_of(stopped);
    EXPECT_TRUE(error.starts_with("The site answered 502") || error.starts_with("The site said: The site is being") ||
                error.starts_with("Could not reach the site: "))
        << name << ": " << error;
    const std::int64_t series = c.made_by_a ? 41 : 12;
    const std::uint32_t listed = c.made_by_a ? 0 : 8;

    const json::Value other = f.publish(f.request(f.b, series));
    EXPECT_EQ(other["state"], "done") << name << ": " << error_of(other);
    EXPECT_TRUE(testing::has_line(other, fmt::format("Episode 1 is number {} on the site", listed + 1))) << name;

    const json::Value went_on = c.again ? f.publish(a) : f.resume(f.a, stopped["id"]);
    EXPECT_EQ(went_on["state"], "done") << name << ": " << error_of(went_on);
    EXPECT_TRUE(testing::has_line(went_on, fmt::format("Episode 1 is number {} on the site", listed + 2)))
        << name << ": " << json::Value(testing::log_of(went_on)).dump();
    EXPECT_EQ(f.sent("Low Tide"), 2) << name << ": refused once before any work, then posted";
    EXPECT_EQ(f.site.episodes().size(), 2u) << name << ": A's and B's, once each";
    const auto marker = read_episode_marker(
        testing::read_text(site_shelf(f.a, a.url).file(episode_marker_name(series, a.episodes[0].path))));
    ASSERT_TRUE(marker) << name;
    EXPECT_EQ(f.site.episodes().back()["title"], "Low Tide") << name;
  }
}

TEST(PublishFilms, AnotherFoldersPostIsKnownWhereverEitherFolderLies) {
  // A's add to series 17 fails on the site's own 500, before or after the
  // site added the episode; an episode from B, which is not beside A in a
  // library, goes into series 17; then A tries again. The rise is B's and,
  // where the site added it, A's: A's episode is on the site once.
  struct Case {
    const char* name;
    Where where;
    bool made;  // the site added A's episode before its 500
  };
  const Case cases[] = {
      {"B outside A's library", Where::BOutside, false},
      {"B outside A's library, A's added", Where::BOutside, true},
      {"A outside B's library", Where::AOutside, false},
      {"A outside B's library, A's added", Where::AOutside, true},
      {"one library, A's reached through a link", Where::Linked, true},
  };
  for (const Case& c : cases) {
    Films f(c.where);
    f.site.add_series({{"id", 17}, {"title", "The Ferry"}, {"slug", "the-ferry"}, {"published", 1},
                       {"episodes", 8}, {"last_season", 0}});
    const Settings a = f.request(f.a, 17);
    const auto fault = c.made ? FakeSite::Fault::made : FakeSite::Fault::answer;
    f.site.inject(fault("POST", "/api/admin/episodes", 500, R"({"error":"Try again later."})", 1, 0));
    const json::Value stopped = f.publish(a);
    EXPECT_EQ(error_of(stopped), "The site said: Try again later.") << c.name;
    const json::Value other = f.publish(f.request(f.b, 17));
    EXPECT_EQ(other["state"], "done") << c.name << ": " << error_of(other);

    const json::Value again = f.resume(f.a, stopped["id"]);
    EXPECT_EQ(again["state"], "done") << c.name << ": " << error_of(again);
    // Added, A's was the 9th, but B's came after it, so the count cannot say
    // which is A's (0); else A's comes after B's.
    EXPECT_TRUE(testing::has_line(again, c.made ? "Episode 1 is number 0 on the site"
                                                : "Episode 1 is number 10 on the site"))
        << c.name << ": " << json::Value(testing::log_of(again)).dump();
    EXPECT_EQ(f.sent("Low Tide"), 2 - c.made) << c.name << ": posted again only when the site did not add it";
    EXPECT_EQ(f.site.episodes().size(), 2u) << c.name << ": A's and B's, once each";
    EXPECT_TRUE(fs::exists(site_shelf(f.a, a.url).file(episode_marker_name(17, a.episodes[0].path)))) << c.name;
  }
}

TEST(PublishFilms, ASeriesAnotherFilmMadeSinceALostAskIsNeverTakenForThisFilms) {
  // A asks for a new series and the site fails before any work; B makes a
  // series of the same title, or under the same web address, meanwhile:
  // B's answer comes, or is lost after the site made it.
  struct Case {
    const char* name;
    const char* slug;
    bool b_lost;
    const char* ended;  // how A's resume ends: "done" (A made its own), or its error
    Where where = Where::OneLibrary;
  };
  const Case cases[] = {
      {"the same title", "", false, "done"},
      {"the same address", "tea-time", false, "The site said: That web address is taken."},
      {"the same address, B's answer lost", "tea-time", true,
       "The site's answer to making the series \"Tea Time\" was lost, and the site now lists series 41 under its "
       "web address \"tea-time\", which may be another folder's or have been there before. If it is this film's "
       "series, choose it under \"A series already on the site\"; if not, give this series another web address "
       "(slug) of its own, then publish again."},
      {"the same title, A outside B's library", "", false, "done", Where::AOutside},
      {"the same address, B outside A's library", "tea-time", false, "The site said: That web address is taken.",
       Where::BOutside},
  };
  for (const Case& c : cases) {
    Films f(c.where);
    Settings a = f.request(f.a, std::nullopt, c.slug);
    Settings b = f.request(f.b, std::nullopt, c.slug);
    a.series.title = b.series.title = "Tea Time";
    f.site.fail_before_work("POST", "/api/admin/series", Before::BadGateway);
    const json::Value stopped = f.publish(a);
    EXPECT_EQ(error_of(stopped), "The site answered 502 Bad Gateway.") << c.name;
    if (c.b_lost) f.site.fail_after_work("POST", "/api/admin/series", testing::Fate::Closed);
    EXPECT_EQ(f.publish(b)["state"], c.b_lost ? "failed" : "done") << c.name;
    ASSERT_EQ(f.site.created().size(), 1u);

    const json::Value went_on = f.resume(f.a, stopped["id"]);
    if (std::string(c.ended) == "done") {
      EXPECT_EQ(went_on["state"], "done") << c.name << ": " << error_of(went_on);
      EXPECT_EQ(f.site.created().size(), 2u) << c.name << ": A's series is A's own";
      EXPECT_EQ(f.site.episodes().back()["series_id"], 42) << c.name;
    } else {
      EXPECT_EQ(error_of(went_on), c.ended) << c.name;
      EXPECT_TRUE(f.site.episodes().size() == (c.b_lost ? 0u : 1u)) << c.name << ": A posted into B's series";
    }
    const auto marker = find_series_marker(f.a / ".work" / stopped["id"].get<std::string>());
    EXPECT_FALSE(marker && marker->series_id == 41) << c.name << ": A's job records B's series as its own";
  }
}

}  // namespace
}  // namespace varnelle::publish
