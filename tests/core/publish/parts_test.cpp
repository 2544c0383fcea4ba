// The publish job end to end on tiny videos made with ffmpeg, against the
// fake site: the real job engine, its task and its pause.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "core/jobs/lasting.hpp"
#include "core/library/hashes.hpp"
#include "core/jobs/task.hpp"
#include "core/publish/job.hpp"
#include "core/publish/known.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/start.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/site.hpp"
#include "support/disk_calls.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/job_events.hpp"
#include "support/media.hpp"
#include "support/pause_bound.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::publish {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSite;
using testing::error_text;
using testing::has_line;
using testing::log_of;
using Fault = FakeSite::Fault;
using testing::SeenRequest;

// The asks of a new upload: under the file's id, then under the form an
// earlier version gave that id, as the site holds nothing under either.
constexpr std::size_t kAsksPerUpload = 2;

// The bytes of a video `seconds` long, made once per run.
const std::string& video_bytes(double seconds = 0.5) {
  static std::mutex mutex;
  static std::map<double, std::string> made;
  std::lock_guard lock(mutex);
  if (auto found = made.find(seconds); found != made.end()) return found->second;
  const fs::path video = testing::temp_dir("Video") / "video.mp4";
  EXPECT_TRUE(testing::make_video(video, seconds));
  return made[seconds] = testing::read_text(video);
}

// A film folder with `episodes` half-second videos, a poster and a banner,
// and the site signed in to (its password in the key memory).
struct Publishing {
  FakeSite site;
  testing::FakeApp fake;  // after the site: its tasks end before the site goes
  fs::path dir = testing::temp_dir("Film");
  Settings request;

  explicit Publishing(int episodes = 3) {
    keys::shared().remember(keys::KeyId::Sorella, site.password);
    request.url = site.url();
    request.email = site.email;
    request.dir = dir;
    request.series.title = "Tea Time";
    for (int n = 1; n <= episodes; ++n) {
      const fs::path video = dir / ("ep" + std::to_string(n) + ".mp4");
      testing::write_text(video, video_bytes());
      request.episodes.push_back({video, "Episode " + std::to_string(n)});
    }
    testing::write_text(dir / "poster.png", "poster bytes");
    testing::write_text(dir / "banner.png", "banner bytes");
  }
  std::string id;  // the job's, once started: a fixed title keeps the job it had
  std::string job() const { return id.empty() ? job_id(request) : id; }
  std::string start() { return id = publish::start(fake.app, request).id; }
  json::Value wait(const std::string& state, std::size_t after = 0) {
    return testing::wait_state(fake.shell, job(), state, after);
  }
  // The job's report as its run `after` (from 0) ended, done or failed.
  json::Value ended(std::size_t after = 0) {
    return testing::wait_job(
        fake.shell, job(), [](const json::Value& j) { return j["state"] == "done" || j["state"] == "failed"; }, after);
  }
  void resume() { jobs::spawn(fake.app, jobs::Job::load(jobs::Job::path(dir, job()))); }
  fs::path work() const { return dir / ".work" / job(); }
  // Where the marker `name` lies: "series.json", or "ep-<n>.json" for the
  // marker of episode n in the job's series (the fake site numbers its first 41).
  fs::path marker(const std::string& name) const {
    if (name == "series.json") return work() / name;
    std::int64_t series = request.series_id.value_or(41);
    if (!request.series_id)
      if (const auto made = find_series_marker(work())) series = made->series_id;
    const fs::path& episode = request.episodes[std::stoul(name.substr(3)) - 1].path;
    return site_shelf(dir, request.url).file(episode_marker_name(series, episode));
  }
  // The notes the job showed, each once, in order.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& report : testing::reports(fake.shell, job())) {
      const std::string note = report["note"];
      if (!note.empty() && (out.empty() || out.back() != note)) out.push_back(note);
    }
    return out;
  }
  void settle() { testing::settle(fake.running, job()); }
  // Pauses the job while the site holds a call it made, which goes on
  // (jobs/lasting.hpp), and waits until the job's task has ended.
  void pause_during_held_call(const std::string& started) {
    ASSERT_TRUE(site.held());
    ASSERT_TRUE(fake.running.pause({dir, started}));
    wait("paused");
    settle();
  }
};

TEST(JobsPublish, CreatesANewSeriesWithItsPicturesAndAddsEachEpisode) {
  Publishing p;
  p.request.poster = p.dir / "poster.png";
  p.request.banner = p.dir / "banner.png";
  p.request.season = 2;
  Series& s = p.request.series;
  s.slug = "tea-time";
  s.title_km = "ពេលតែ";
  s.synopsis = "Tea.";
  s.genres = {3, 7};
  s.free_episodes = 2;
  s.episode_price = 300;
  s.full_price = 4.5;
  s.full_price_was = -2;
  s.views_base = 1000;
  s.color = "#aa3300";
  s.featured = true;
  const std::string id = p.start();
  const json::Value done = p.wait("done");

  EXPECT_EQ(p.notes(), (std::vector<std::string>{"Signing in", "Uploading the poster", "Uploading the banner",
                                                 "Creating the series", "Uploading episode 1 of 3", "Adding episode 1",
                                                 "Uploading episode 2 of 3", "Adding episode 2",
                                                 "Uploading episode 3 of 3", "Adding episode 3", "Finished"}));
  EXPECT_EQ(p.site.logins(), 1) << "one sign-in per run";
  ASSERT_EQ(p.site.created().size(), 1u);
  auto fields = p.site.created()[0].fields;
  ASSERT_EQ(fields.size(), 17u);
  EXPECT_EQ(std::vector(fields.begin(), fields.begin() + 15),
            (std::vector<std::pair<std::string, std::string>>{
                {"title", "Tea Time"}, {"slug", "tea-time"}, {"title_km", "ពេលតែ"}, {"synopsis", "Tea."},
                {"synopsis_km", ""}, {"free_episodes", "2"}, {"episode_price", "300"}, {"full_price", "4.50"},
                {"full_price_was", "0.00"}, {"views_base", "1000"}, {"credit", ""}, {"color", "#aa3300"},
                {"featured", "1"}, {"genres", "3"}, {"genres", "7"}}));
  EXPECT_EQ(fields[15].first, "poster");
  EXPECT_EQ(p.site.stored(fields[15].second), "poster bytes");
  EXPECT_EQ(fields[16].first, "banner");
  EXPECT_EQ(p.site.stored(fields[16].second), "banner bytes");

  const auto added = p.site.requests("POST", "/api/admin/episodes");
  ASSERT_EQ(added.size(), 3u);
  for (int n = 0; n < 3; ++n) {
    const json::Value body = json::parse(added[n].body);
    EXPECT_EQ(added[n].body, fmt::format(R"({{"duration":1.0,"season":2,"series_id":41,"title":"Episode {}","video":"{}"}})",
                                         n + 1, body["video"].get<std::string>()));
    EXPECT_EQ(p.site.stored(body["video"]), testing::read_text(p.request.episodes[n].path));
    // The fields markers always had, in their order; then when the site
    // made it: after the post was sent, before the marker was written.
    const std::string text = testing::read_text(p.marker(fmt::format("ep-{}.json", n + 1)));
    const std::size_t times = text.find(R"(,"made_between":)");
    EXPECT_EQ(text.substr(0, times) + "}",
              fmt::format(R"({{"number":{},"video":"{}","path":"{}","hash":"{}","series_id":41,)"
                          R"("title":"Episode {}","season":2}})",
                          n + 1, body["video"].get<std::string>(), p.request.episodes[n].path.string(),
                          manifest::hash_bytes(p.request.episodes[n].path), n + 1));
    const json::Value made = json::parse(text)["made_between"];
    EXPECT_TRUE(made.size() == 2 && made[0].is_number_unsigned() && made[0] <= made[1]) << text;
  }
  const SeriesMarker marker = find_series_marker(p.work()).value_or(SeriesMarker{});
  EXPECT_EQ(marker.series_id, 41);
  EXPECT_EQ(marker.made, (Made{p.request.series, p.request.poster, p.request.banner,
                               manifest::hash_bytes(p.dir / "poster.png"), manifest::hash_bytes(p.dir / "banner.png")}))
      << "what the site was sent";
  EXPECT_EQ(done["output"], p.site.url() + "/admin/series/41");
  EXPECT_TRUE(has_line(done, "Created series 41"));
  EXPECT_TRUE(has_line(done, "Episode 3 is number 3 on the site"));
  const auto reports = testing::reports(p.fake.shell, id);
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const json::Value& j) {
    return j["note"] == "Uploading episode 1 of 3" && std::abs(j["part_fraction"].get<double>() - 0.98) < 1e-6;
  })) << "a finished upload shows 0.98 of its part";
}

TEST(JobsPublish, FindsAChosenSeriesAndRefusesOneTheSiteNoLongerLists) {
  Publishing p(1);
  p.site.add_series({{"id", 17}, {"title", "Old"}, {"slug", "old"}, {"published", 1}, {"episodes", 4}, {"last_season", 1}});
  p.request.series_id = 17;
  p.request.series = {};
  p.request.poster = p.dir / "poster.png";  // not used for a series on the site
  p.start();
  const json::Value done = p.wait("done");
  EXPECT_EQ(p.notes(), (std::vector<std::string>{"Finding the series", "Uploading episode 1 of 1", "Adding episode 1",
                                                 "Finished"}));
  EXPECT_TRUE(p.site.created().empty());
  EXPECT_EQ(p.site.requests("GET", "/api/upload").size(), kAsksPerUpload) << "only the episode goes up";
  EXPECT_EQ(testing::read_text(p.work() / "series.json"), R"({"series_id":17})");
  EXPECT_EQ(done["output"], p.site.url() + "/admin/series/17");
  EXPECT_EQ(json::parse(p.site.requests("POST", "/api/admin/episodes")[0].body).count("season"), 0u);

  Publishing gone(1);
  gone.request.series_id = 18;
  gone.start();
  const json::Value failed = gone.wait("failed");
  EXPECT_EQ(failed["error"], "Series 18 is no longer on the site. Choose another one.");
  EXPECT_FALSE(fs::exists(gone.work() / "series.json"));
}

TEST(JobsPublish, AnEpisodeMarkerSkipsItsPart) {
  Publishing p;
  publish::job(p.request);  // the saved job, which the start below resumes
  testing::write_text(p.work() / "ep-2.json", R"({"number":9,"video":"video/x"})");
  p.start();
  p.wait("done");
  const auto notes = p.notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "Uploading episode 2 of 3"), 0);
  EXPECT_EQ(p.site.requests("POST", "/api/admin/episodes").size(), 2u);
  EXPECT_EQ(p.site.requests("GET", "/api/upload").size(), 2 * kAsksPerUpload);
}

TEST(JobsPublish, ALostSessionFailsThePartAndAResumeSignsInAgain) {
  Publishing p;
  p.site.inject(Fault::answer("POST", "/api/admin/episodes", 404, R"({"error":"gone"})", 1, 1));
  const std::string id = p.start();
  const json::Value failed = p.wait("failed");
  EXPECT_EQ(failed["error"], "The site did not accept the sign-in. Sign in again in Settings.");
  EXPECT_EQ(failed["parts_done"], 2);
  EXPECT_TRUE(has_line(failed, "Failed: The site did not accept the sign-in. Sign in again in Settings."));
  p.settle();
  const auto chunks_before = p.site.received().size();

  p.resume();
  const json::Value done = p.wait("done");
  EXPECT_TRUE(has_line(done, "Resumed at part 3 of 4"));
  EXPECT_EQ(p.site.logins(), 2);
  EXPECT_EQ(p.site.created().size(), 1u);
  EXPECT_EQ(p.site.episodes().size(), 3u);
  // Episode 2 was on the site already: its upload sends one empty chunk.
  const auto received = p.site.received();
  ASSERT_GT(received.size(), chunks_before);
  EXPECT_EQ(received[chunks_before].bytes, 0u);
}

TEST(JobsPublish, APauseDuringAnUploadStopsAtOnceAndAResumeSendsOnlyWhatTheSiteLacks) {
  Publishing p(2);
  p.site.accept_at_most(2048);
  p.site.hold("POST", "/api/upload", 1);  // the second chunk of episode 1
  const std::string id = p.start();
  ASSERT_TRUE(p.site.held());
  const auto paused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.fake.running.pause({p.dir, id}));
  const json::Value paused = p.wait("paused");
  bool found = false;
  for (const auto& e : p.fake.shell.events()) {
    if (e.name != "job://progress" || json::parse(e.payload)["state"] != "paused") continue;
    EXPECT_LT(e.at - paused_at, testing::kPauseBound);
    found = true;
    break;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(paused["parts_done"], 1);
  EXPECT_EQ(log_of(paused).back(), "Paused during part 2");
  p.site.release();  // the site keeps the chunk whose answer the studio never read
  p.settle();
  const std::size_t before = p.site.received().size();

  p.resume();
  p.wait("done");
  EXPECT_EQ(p.site.logins(), 2) << "a new run signs in again";
  EXPECT_EQ(p.site.created().size(), 1u);
  const auto received = p.site.received();
  ASSERT_GT(received.size(), before);
  EXPECT_EQ(received[before].offset, 4096u) << "the resumed upload begins where the site's copy ends";
  const auto added = p.site.requests("POST", "/api/admin/episodes");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(p.site.stored(json::parse(added[0].body)["video"]), testing::read_text(p.request.episodes[0].path));
}

// The time from the pause to the report of the paused job.
std::chrono::steady_clock::duration pause_took(const testing::FakeShell& shell,
                                               std::chrono::steady_clock::time_point paused_at) {
  for (const auto& e : shell.events())
    if (e.name == "job://progress" && json::parse(e.payload)["state"] == "paused") return e.at - paused_at;
  return std::chrono::hours(1);
}

TEST(JobsPublish, EveryWaitOnTheSiteEndsAtOnceOnAPauseAndTheNextRunTakesWhatTheSiteDid) {
  // The site takes the request and then says nothing until it is let go.
  struct Case { const char* name; bool on_the_site; const char* method; const char* path; std::uint32_t parts_done; };
  const Case cases[] = {
      {"finding the series", true, "GET", "/api/admin/series", 0},
      {"creating the series", false, "POST", "/api/admin/series", 0},
      {"adding an episode", false, "POST", "/api/admin/episodes", 1},
  };
  for (const auto& c : cases) {
    Publishing p(2);
    if (c.on_the_site) {
      p.site.add_series({{"id", 17}, {"title", "Old"}, {"slug", "old"}, {"published", 1}, {"episodes", 0},
                         {"last_season", 0}});
      p.request.series_id = 17;
    }
    p.site.hold(c.method, c.path);
    const std::string id = p.start();
    ASSERT_TRUE(p.site.held()) << c.name;
    const auto paused_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.fake.running.pause({p.dir, id})) << c.name;
    const json::Value paused = p.wait("paused");
    EXPECT_LT(pause_took(p.fake.shell, paused_at), testing::kPauseBound) << c.name;
    EXPECT_EQ(paused["parts_done"], c.parts_done) << c.name;
    EXPECT_FALSE(fs::exists(p.marker(c.parts_done == 0 ? "series.json" : "ep-1.json"))) << c.name;
    p.site.release();  // the site finishes what it was asked
    p.settle();

    p.resume();
    const json::Value done = p.wait("done");
    EXPECT_EQ(p.site.created().size(), c.on_the_site ? 0u : 1u) << c.name << ": no series is made twice";
    EXPECT_EQ(p.site.episodes().size(), 2u) << c.name << ": no episode is added twice";
    EXPECT_TRUE(fs::exists(p.marker("ep-1.json"))) << c.name;
    EXPECT_TRUE(has_line(done, "Episode 1 is number 1 on the site")) << c.name;
  }
}

// The calls that make something on the site, and the marker each leads to.
struct MakingCall { const char* name; const char* path; const char* marker; };
constexpr MakingCall kMakingCalls[] = {
    {"creating the series", "/api/admin/series", "series.json"},
    {"adding an episode", "/api/admin/episodes", "ep-1.json"},
};

TEST(JobsPublish, AQuitWaitsForWhatTheSiteIsMakingAndTheNextStartDoesNotAskAgain) {
  for (const auto& c : kMakingCalls) {
    Publishing p(1);
    p.site.hold("POST", c.path);
    p.start();
    ASSERT_TRUE(p.site.held()) << c.name;
    // The site answers a moment after the studio is asked to quit.
    std::thread answer([&] {
      std::this_thread::sleep_for(300ms);
      p.site.release();
    });
    p.fake.running.close();  // what the shell does when the window closes
    answer.join();
    EXPECT_TRUE(fs::exists(p.marker(c.marker))) << c.name << ": what the site made is recorded before the quit ends";

    // The next start of the studio.
    testing::FakeApp next;
    jobs::spawn(next.app, jobs::Job::load(jobs::Job::path(p.dir, job_id(p.request))));
    const json::Value done = testing::wait_state(next.shell, job_id(p.request), "done");
    EXPECT_EQ(p.site.created().size(), 1u) << c.name << ": no series is made twice";
    EXPECT_EQ(p.site.requests("POST", "/api/admin/episodes").size(), 1u) << c.name << ": no episode is sent twice";
    EXPECT_EQ(done["output"], p.site.url() + "/admin/series/41") << c.name;
  }
}

TEST(JobsPublish, AQuitEndsWithinItsBoundWhileTheSiteTricklesItsAnswer) {
  // A byte now and then keeps every leg of the call within the site's limits, for ever.
  Publishing p(1);
  p.site.inject(Fault::of(Fault::Kind::Trickle, "POST", "/api/admin/series"));
  p.start();
  ASSERT_TRUE(testing::within(testing::hang_bound(), [&] { return p.site.requests("POST", "/api/admin/series").size() == 1; }));

  constexpr auto kBound = 1s;
  const auto began = std::chrono::steady_clock::now();
  auto closed = std::async(std::launch::async, [&] { return p.fake.running.close(kBound); });
  // The margin only has to hold against a loaded machine; the call itself never ends.
  const bool in_time = closed.wait_for(kBound + testing::scaled(10s)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(in_time) << "the quit waited past its bound";
  EXPECT_GE(took, kBound) << "the call under way is waited for up to the bound";
  const jobs::Job job = jobs::Job::load(jobs::Job::path(p.dir, job_id(p.request)));
  EXPECT_EQ(job.state, jobs::JobState::Paused) << "left as the next start's sweep finds it";
  EXPECT_FALSE(fs::exists(p.work() / "series.json"));

  p.site.release();
  EXPECT_FALSE(closed.get()) << "a call was still under way at the bound";
  jobs::wait_for_lasting_calls();
}

// The titles of the episodes added to the site after the first `after`.
std::vector<std::string> titles_added(const FakeSite& site, std::size_t after = 0) {
  std::vector<std::string> out;
  const auto episodes = site.episodes();
  for (std::size_t i = after; i < episodes.size(); ++i) out.push_back(episodes[i]["title"]);
  return out;
}

TEST(JobsPublish, AChangedRequestNeverPostsAgainWhatTheSiteHolds) {
  // Episode 1 is added, the site refuses episode 2, the user changes the
  // request and presses Publish: the same job, rebuilt.
  struct Case {
    const char* name;
    bool existing;  // into series 12, season 3; else a new series
    std::function<void(Publishing&)> change;
    std::vector<std::string> added;  // by the rebuilt job, in order
    // Puts back what the site would no longer show, after the start refused it.
    std::function<void(Publishing&)> put_back = {};
    std::size_t new_files = 0;  // added files the site holds nothing of
  };
  const auto fix = [](Publishing& p) { p.request.episodes[1].title = "Episode 2, fixed"; };
  const Case cases[] = {
      {"episode 2's title fixed", true, fix, {"Episode 2, fixed"}},
      {"a new series", false, fix, {"Episode 2, fixed"}},
      {"the list reordered", true,
       [&](Publishing& p) {
         fix(p);
         std::swap(p.request.episodes[0], p.request.episodes[1]);
       },
       {"Episode 2, fixed"}},
      {"episode 1 replaced by another file", true,
       [&](Publishing& p) {
         fix(p);
         p.request.episodes[0] = {p.dir / "ep3.mp4", "Episode 3"};
       },
       {"Episode 3", "Episode 2, fixed"},
       {},
       1},
      {"episode 1 cut again", true,
       [&](Publishing& p) {
         fix(p);
         testing::write_text(p.request.episodes[0].path, video_bytes(0.8));
       },
       {"Episode 2, fixed"},
       [](Publishing& p) { testing::write_text(p.request.episodes[0].path, video_bytes()); }},
  };
  for (const auto& c : cases) {
    Publishing p(3);
    p.request.episodes.resize(2);  // the third video stands by as another file
    if (c.existing) {
      p.site.add_series({{"id", 12}, {"title", "Old"}, {"slug", "old"}, {"published", 1}, {"episodes", 0},
                         {"last_season", 2}});
      p.request.series_id = 12;
      p.request.season = 3;
    }
    p.site.inject(Fault::answer("POST", "/api/admin/episodes", 422, R"({"error":"Episode titles must be unique."})", 1, 1));
    p.start();
    const json::Value failed = p.wait("failed");
    EXPECT_EQ(failed["error"], "The site said: Episode titles must be unique.") << c.name;
    p.settle();
    const fs::path first = p.marker("ep-1.json");
    const std::string first_marker = testing::read_text(first);
    const std::size_t uploads = p.site.requests("GET", "/api/upload").size();

    c.change(p);
    if (c.put_back) {
      const std::string error = error_text([&] { p.start(); });
      EXPECT_NE(error.find(" has changed since it was posted to the site"), std::string::npos)
          << c.name << ": " << error;
      c.put_back(p);
    }
    p.start();
    const json::Value done = p.wait("done");
    EXPECT_EQ(done["parts_done"], 3) << c.name;
    EXPECT_EQ(titles_added(p.site, 1), c.added) << c.name;
    EXPECT_EQ(p.site.requests("GET", "/api/upload").size(),
              uploads + c.added.size() + (kAsksPerUpload - 1) * c.new_files)
        << c.name << ": uploads";
    EXPECT_EQ(p.site.created().size(), c.existing ? 0u : 1u) << c.name << ": no series is made twice";
    EXPECT_EQ(testing::read_text(first), first_marker)
        << c.name << ": a marker of another episode is left alone";
    p.settle();
  }
}

TEST(JobsPublish, ACallUnderWayWhenItsJobIsRebuiltStillRecordsWhatTheSiteMade) {
  for (const auto& c : kMakingCalls) {
    Publishing p(2);
    const Episode second = p.request.episodes[1];
    p.request.episodes.resize(1);
    p.site.hold("POST", c.path);
    p.pause_during_held_call(p.start());
    p.request.episodes.push_back(second);     // the same job, another request: the job is rebuilt
    publish::job(p.request).make_work_dir();  // as the rebuilt job's first part does
    p.site.release();
    jobs::wait_for_lasting_calls();
    EXPECT_TRUE(fs::exists(p.marker(c.marker))) << c.name;

    p.start();
    p.wait("done");
    EXPECT_EQ(p.site.created().size(), 1u) << c.name << ": no series is made twice";
    EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", "Episode 2"}))
        << c.name << ": no episode is sent twice";
  }
}

// The start's check cannot see what a call under way is making: the rebuilt
// job's part that takes it sees the old request in its marker, and stops.
TEST(JobsPublish, ACallUnderWayThatMadeWhatTheNewRequestChangesStopsTheRebuiltJob) {
  struct Case { MakingCall call; std::function<void(Settings&)> change; std::string holds; };
  const Case cases[] = {
      {kMakingCalls[0], [](Settings& s) { s.series.title = "Tea Time!"; }, R"(the series' title is "Tea Time")"},
      {kMakingCalls[1], [](Settings& s) { s.episodes[0].title = "Episode one"; }, R"(episode 1's title is "Episode 1")"},
  };
  for (const auto& c : cases) {
    Publishing p(1);
    p.site.hold("POST", c.call.path);
    p.pause_during_held_call(p.start());
    const Settings asked = p.request;
    c.change(p.request);
    publish::job(p.request);  // nothing on the site yet says otherwise: rebuilt
    p.resume();
    p.site.release();
    const json::Value failed = p.wait("failed");
    EXPECT_NE(failed.value("error", "").find(c.holds), std::string::npos) << c.call.name << ": " << failed;
    EXPECT_EQ(p.site.created().size(), 1u) << c.call.name;
    const bool episode = c.call.marker == std::string("ep-1.json");
    EXPECT_EQ(p.site.episodes().size(), episode ? 1u : 0u) << c.call.name << ": nothing more is posted";
    p.settle();

    p.request = asked;  // put back as it was
    p.start();
    p.wait("done");
    EXPECT_EQ(p.site.created().size(), 1u) << c.call.name << ": no series is made twice";
    EXPECT_EQ(titles_added(p.site), std::vector<std::string>{"Episode 1"}) << c.call.name;
  }
}

// Episode 1 is on the site, and the job is paused during episode 2's upload.
// The user changes the request and presses Publish.
TEST(JobsPublish, AFixAfterAPauseNeverMakesASecondSeriesAndSaysWhatTheSiteKeeps) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string holds;      // what the refusal names; empty when the job goes on with the change
    bool legacy = false;    // markers written before they recorded what they made
    bool existing = false;  // into series 12, season 3
  };
  const auto title = [](Settings& s) { s.series.title = "Tea Time!"; };
  const auto first = [](Settings& s) { s.episodes[0].title = "Episode one"; };
  const std::string kTitle = R"(the series' title is "Tea Time")";
  const std::string kFirst = R"(episode 1's title is "Episode 1")";
  const Case cases[] = {
      {"the series' title fixed", title, kTitle},
      {"the series' title fixed, markers of old", title, kTitle, true},
      {"the synopsis written", [](Settings& s) { s.series.synopsis = "Tea."; }, "the series' synopsis is empty"},
      {"the title and the poster", [&](Settings& s) { title(s); s.poster = s.dir / "poster.png"; },
       kTitle + "; the series has no poster"},
      {"episode 1's title fixed", first, kFirst},
      {"episode 1's title fixed, markers of old", first, kFirst, true},
      {"another season", [](Settings& s) { s.season = 4; }, "episode 1 is in season 3", false, true},
      {"episode 2's title fixed", [](Settings& s) { s.episodes[1].title = "Episode 2, fixed"; }, ""},
  };
  for (const auto& c : cases) {
    Publishing p(2);
    if (c.existing) {
      p.site.add_series({{"id", 12}, {"title", "Old"}, {"slug", "old"}, {"published", 1}, {"episodes", 0},
                         {"last_season", 2}});
      p.request.series_id = 12;
      p.request.season = 3;
    }
    p.site.hold("GET", "/api/upload", kAsksPerUpload);  // the start of episode 2's upload
    const std::string id = p.start();
    ASSERT_TRUE(p.site.held()) << c.name;
    p.pause_during_held_call(id);
    p.site.release();
    if (c.legacy) {
      testing::write_text(p.work() / "series.json", R"({"series_id":41})");
      testing::write_text(p.work() / "ep-1.json", R"({"number":1,"video":"video/x"})");
    }
    const int logins = p.site.logins();

    const Settings asked = p.request;
    c.change(p.request);
    if (!c.holds.empty()) {
      const std::string error = error_text([&] { p.start(); });
      EXPECT_NE(error.find(c.holds + ". Put that back"), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(p.site.logins(), logins) << c.name << ": refused before anything is sent";
      EXPECT_EQ(jobs::Job::load(jobs::Job::path(p.dir, id)).state, jobs::JobState::Paused) << c.name;
      p.request = asked;  // put back as it was
    }
    EXPECT_EQ(p.start(), id) << c.name << ": the job it had";
    p.wait("done");
    EXPECT_EQ(p.site.created().size(), c.existing ? 0u : 1u) << c.name << ": no second series";
    EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", c.holds.empty() ? "Episode 2, fixed"
                                                                                         : "Episode 2"}))
        << c.name << ": episode 1 is posted once";
    p.settle();
  }

  // The whole message, once.
  Publishing p(1);
  p.start();
  p.wait("done");
  p.settle();
  p.request.series.title = "Tea Time!";
  EXPECT_EQ(error_text([&] { p.start(); }),
            "Sorella already holds what this job sent, and the studio cannot change it there: the series' title is "
            "\"Tea Time\". Put that back as it was to go on publishing, then make the change on the site: " +
                p.site.url() + "/admin/series/41.");
}

TEST(JobsPublish, AResumeRefusesEpisodeFilesCutAgainSinceTheJobBegan) {
  // Paused during episode 2's upload; then new cuts are written over episode files.
  struct Case { const char* name; std::vector<int> cut; int named; std::uint32_t parts_done; };
  const Case cases[] = {
      {"both cut again", {1, 2}, 1, 1},
      {"episode 1 cut again", {1}, 1, 1},
      {"episode 2 cut again", {2}, 2, 2},
  };
  for (const auto& c : cases) {
    Publishing p(2);
    p.site.hold("GET", "/api/upload", kAsksPerUpload);  // the start of episode 2's upload
    const std::string id = p.start();
    // Episode 1 goes up first: a loaded machine may take a while.
    ASSERT_TRUE(p.site.held()) << c.name;
    p.pause_during_held_call(id);
    p.site.release();
    std::vector<std::string> before;
    for (const Episode& episode : p.request.episodes) before.push_back(testing::read_text(episode.path));
    for (int n : c.cut) testing::write_text(p.request.episodes[n - 1].path, video_bytes(0.8));

    p.resume();
    const json::Value failed = p.wait("failed");
    ASSERT_EQ(failed.value("state", ""), "failed") << c.name << ": a series finished from two cuts";
    const std::string file = p.request.episodes[c.named - 1].path.string();
    EXPECT_EQ(failed["error"], file + " has changed since this job began. Put back the cut it began with and "
                                      "resume, or discard the job and publish again.")
        << c.name;
    EXPECT_EQ(failed["parts_done"], c.parts_done) << c.name;
    EXPECT_EQ(has_line(failed, file + " has changed since this job began"), c.named == 1)
        << c.name << ": a done part whose file changed is counted undone";
    EXPECT_EQ(titles_added(p.site), std::vector<std::string>{"Episode 1"}) << c.name << ": no mixed series";
    p.settle();

    // The cuts the job began with, put back.
    for (std::size_t i = 0; i < before.size(); ++i) testing::write_text(p.request.episodes[i].path, before[i]);
    p.resume();
    p.wait("done");
    EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", "Episode 2"})) << c.name;
    p.settle();
  }
}

TEST(JobsPublish, AnEpisodeCutAgainWhileTheRunGoesOnEndsItFailedNotFinished) {
  // Episode 2 cut again while the site adds it, or episode 1, added already.
  struct Case { const char* name; int cut; std::string error; };
  const Case cases[] = {
      {"the episode the site adds", 2,
       " has changed since it was posted to the site, and the site shows it as it was then. Put the earlier cut "
       "back to go on publishing, or change that episode on the site: "},
      {"an episode added before", 1,
       " has changed since this job began. Put back the cut it began with and resume, or discard the job and "
       "publish again."},
  };
  for (const auto& c : cases) {
    Publishing p(2);
    p.site.hold("POST", "/api/admin/episodes", 1);
    p.start();
    ASSERT_TRUE(p.site.held()) << c.name;
    const fs::path& file = p.request.episodes[c.cut - 1].path;
    testing::write_text(file, video_bytes(0.8));
    p.site.release();

    const json::Value failed = p.wait("failed");
    ASSERT_EQ(failed.value("state", ""), "failed") << c.name << ": finished though the site shows another cut";
    const std::string error = failed["error"];
    EXPECT_TRUE(error.starts_with(file.string() + c.error)) << c.name << ": " << error;
    EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", "Episode 2"})) << c.name;
    EXPECT_TRUE(fs::exists(p.marker("ep-2.json"))) << c.name << ": what the site made is kept";
    p.settle();
  }
}

TEST(JobsPublish, OnlyASuccessIsRecordedAndARerunTriesAgain) {
  struct Case { const char* name; Fault fault; std::string error; const char* marker; std::uint32_t parts_done; };
  const Case cases[] = {
      {"episode in conflict, in words", Fault::answer("POST", "/api/admin/episodes", 409, R"({"error":"Episode exists."})"),
       "The site said: Episode exists.", "ep-1.json", 1},
      {"episode in conflict", Fault::answer("POST", "/api/admin/episodes", 409, R"({"number":4})"),
       "The site answered 409 Conflict.", "ep-1.json", 1},
      {"series in conflict", Fault::answer("POST", "/api/admin/series", 409, R"({"id":42})"),
       "The site answered 409 Conflict.", "series.json", 0},
  };
  for (const auto& c : cases) {
    Publishing p(1);
    p.site.inject(c.fault);
    p.start();
    const json::Value failed = p.wait("failed");
    EXPECT_EQ(failed["error"], c.error) << c.name;
    EXPECT_EQ(failed["parts_done"], c.parts_done) << c.name;
    EXPECT_FALSE(fs::exists(p.marker(c.marker))) << c.name << ": nothing is recorded";
    p.settle();

    p.resume();
    const json::Value done = p.wait("done");
    EXPECT_TRUE(fs::exists(p.marker(c.marker))) << c.name;
    EXPECT_EQ(p.site.episodes().size(), 1u) << c.name;
    EXPECT_TRUE(has_line(done, "Episode 1 is number 1 on the site")) << c.name;
  }
}

// Another film folder's studio, signed in to the same site.
Client other_folder(const FakeSite& site) { return Client::login(site.url(), site.email, site.password); }

TEST(JobsPublish, AnEpisodeIsTakenAsPostedOnlyByItsOwnVideoNeverByAnotherFoldersOfItsTitle) {
  // On a site that lists a series' episodes, the site refuses "Adding
  // episode 1", or fails before any work, or adds it and its answer is
  // lost; then another folder adds its own "Episode 1" to the same series.
  struct Case {
    const char* name;
    std::function<void(FakeSite&)> arm;
    const char* error;
    std::size_t asked;
    const char* line;
  };
  const Case cases[] = {
      {"refused", [](FakeSite& s) { s.inject(Fault::answer("POST", "/api/admin/episodes", 422, R"({"error":"No."})")); },
       "The site said: No.", 2, "Episode 1 is number 2 on the site"},
      {"a 503 before any work",
       [](FakeSite& s) { s.inject(Fault::answer("POST", "/api/admin/episodes", 503, R"({"error":"Try again later."})")); },
       "The site said: Try again later.", 2, "Episode 1 is number 2 on the site"},
      {"answer lost", [](FakeSite& s) { s.fail_after_work("POST", "/api/admin/episodes", testing::Fate::Closed); },
       "Could not reach the site", 1, "Episode 1 is number 1 on the site"},
  };
  for (const auto& c : cases) {
    Publishing p(1);
    p.site.serve_episode_listing();
    c.arm(p.site);
    p.start();
    const json::Value failed = p.wait("failed");
    EXPECT_TRUE(failed.value("error", "").starts_with(c.error)) << c.name << ": " << failed;
    p.settle();
    other_folder(p.site).add_episode(41, "video/another-folder", 60, "Episode 1", std::nullopt);

    p.resume();
    const json::Value done = p.wait("done");
    EXPECT_EQ(p.site.requests("POST", "/api/admin/episodes").size() - 1, c.asked) << c.name;
    EXPECT_TRUE(has_line(done, c.line)) << c.name << ": " << json::Value(log_of(done)).dump();
    const auto marker = read_episode_marker(testing::read_text(p.marker("ep-1.json")));
    ASSERT_TRUE(marker) << c.name;
    const std::string video = json::parse(testing::read_text(p.marker("ep-1.json")))["video"];
    EXPECT_NE(video, "video/another-folder") << c.name << ": the marker names this folder's own upload";
    EXPECT_TRUE(p.site.stored(video) == video_bytes()) << c.name;
  }
}

TEST(JobsPublish, ANewSeriesIsTakenAsMadeOnlyByItsOwnAddressNeverByAnotherFoldersOfItsTitle) {
  // The site refuses "Creating the series", or fails before any work, or
  // makes it and its answer is lost; then another folder makes a series
  // "Tea Time" with no address.
  struct Case {
    const char* name;
    std::function<void(FakeSite&)> arm;
    const char* slug;
    std::int64_t series;  // what the resume posts into; 0: it stops, naming both
  };
  const auto lost = [](FakeSite& s) { s.fail_after_work("POST", "/api/admin/series", testing::Fate::Closed); };
  const Case cases[] = {
      {"refused", [](FakeSite& s) { s.inject(Fault::answer("POST", "/api/admin/series", 422, R"({"error":"No."})")); },
       "", 42},
      // Nothing tells whether the site made it: the same as a lost answer.
      {"a 503 before any work, with an address",
       [](FakeSite& s) { s.inject(Fault::answer("POST", "/api/admin/series", 503, R"({"error":"Try again later."})")); },
       "tea-time", 42},
      {"answer lost, with an address", lost, "tea-time", 41},
      {"answer lost, no address", lost, "", 0},
  };
  for (const auto& c : cases) {
    Publishing p(1);
    p.request.series.slug = c.slug;
    c.arm(p.site);
    p.start();
    p.wait("failed");
    p.settle();
    http::Request made = other_folder(p.site).req(http::Method::Post, "/api/admin/series");
    made.body = http::Body::form({http::Part::field("title", "Tea Time"), http::Part::field("slug", "")});
    const std::int64_t theirs = other_folder(p.site).send(made).json["id"];

    p.resume();
    if (c.series == 0) {
      const std::string error = p.wait("failed", 1).value("error", "");
      EXPECT_TRUE(error.starts_with("The site's answer to making the series \"Tea Time\" was lost, and the site now "
                                    "lists series 41, " + std::to_string(theirs) + " under that title, which may be "
                                    "another folder's.")) << error;
      EXPECT_FALSE(fs::exists(p.work() / "series.json")) << c.name;
      EXPECT_TRUE(p.site.episodes().empty()) << c.name;
      p.settle();
      continue;
    }
    const json::Value done = p.wait("done");
    EXPECT_NE(c.series, theirs) << c.name;
    EXPECT_TRUE(has_line(done, "Created series " + std::to_string(c.series))) << c.name;
    EXPECT_EQ(find_series_marker(p.work())->series_id, c.series) << c.name;
    ASSERT_EQ(p.site.episodes().size(), 1u) << c.name;
    EXPECT_EQ(p.site.episodes()[0]["series_id"], c.series) << c.name;
    EXPECT_EQ(p.site.created().size(), 2u) << c.name << ": one series from each folder";
  }
}

// Whether `job` ended in `state`; a failure saying how it ended, when not.
bool ended_as(const json::Value& job, const std::string& state, const std::string& name) {
  if (job.value("state", "") == state) return true;
  ADD_FAILURE() << name << ": ended " << job.value("state", "not at all") << " " << job.value("error", "");
  return false;
}

// The site's stall limit for the jobs of a test: a site that goes silent
// is given up on within it, not within the minute a slow line is given.
struct ShortStall {
  ShortStall() { ::setenv("VARNELLE_SITE_STALL_MS", "3000", 1); }
  ~ShortStall() { ::unsetenv("VARNELLE_SITE_STALL_MS"); }
};

// The ways an answer fails once the site has done the work: a gateway's 502
// or 504 page, a 500 of the site's own, the connection closed before a byte,
// the answer cut midway, silence past the site's limit. `error` is how the
// job's error begins.
struct AfterWork {
  std::string name;
  std::function<void(FakeSite&, const std::string& path)> arm;
  std::string error;
};
std::vector<AfterWork> after_work() {
  std::vector<AfterWork> out;
  for (const testing::Fate fate : testing::kFates) {
    const std::string error = fate == testing::Fate::BadGateway       ? "The site answered 502 Bad Gateway."
                              : fate == testing::Fate::GatewayTimeout ? "The site answered 504 Gateway Timeout."
                                                                      : "Could not reach the site: ";
    out.push_back({testing::fate_name(fate),
                   [fate](FakeSite& s, const std::string& path) { s.fail_after_work("POST", path, fate); }, error});
  }
  out.push_back({"a 500 of the site's own",
                 [](FakeSite& s, const std::string& path) { s.inject(Fault::made("POST", path, 500)); },
                 "The site answered 500 Internal Server Error."});
  return out;
}

// The Lighthouse has nine episodes on the site; the studio adds one more.
void lighthouse(Publishing& p) {
  p.site.add_series({{"id", 12}, {"title", "The Lighthouse"}, {"slug", "the-lighthouse"}, {"published", 1},
                     {"episodes", 9}, {"last_season", 0}});
  p.request.series_id = 12;
  p.request.episodes[0].title = "Low Tide";
}

// Episode "Low Tide" added to The Lighthouse, and its answer failed in
// each way; the resume finds it, on a site with the episode listing or not.
void posted_once_whatever_the_answer(bool listing) {
  const ShortStall stall;
  for (const AfterWork& c : after_work()) {
    const std::string name = c.name + (listing ? ", with the episode listing" : ", without it");
    Publishing p(1);
    lighthouse(p);
    if (listing) p.site.serve_episode_listing();
    c.arm(p.site, "/api/admin/episodes");
    p.start();
    const json::Value failed = p.ended();
    EXPECT_TRUE(failed.value("error", "").starts_with(c.error)) << name << ": " << failed.value("error", "");
    EXPECT_EQ(p.site.requests("POST", "/api/admin/episodes").size(), 1u) << name << ": sent once";
    p.settle();

    p.resume();
    const json::Value done = p.ended(1);
    if (!ended_as(done, "done", name)) continue;
    EXPECT_TRUE(has_line(done, "Episode 1 is number 10 on the site")) << name << ": " << json::Value(log_of(done)).dump();
    EXPECT_EQ(titles_added(p.site), std::vector<std::string>{"Low Tide"}) << name << ": posted once";
    p.settle();
  }
}

TEST(JobsPublish, AnEpisodeTheSiteAddedWhoseAnswerFailedIsPostedOnceOnASiteWithTheEpisodeListing) {
  posted_once_whatever_the_answer(true);
}

TEST(JobsPublish, AnEpisodeTheSiteAddedWhoseAnswerFailedIsPostedOnceOnASiteWithOnlyTheCallsEverySiteHas) {
  posted_once_whatever_the_answer(false);
}

// How a run that settles the lost answer to making series 41 ends: with a
// web address of its own (`slug`) it takes the series and posts its
// episode; without one, nothing tells it from another folder's series of
// its title, and the run stops to say so. Either way the site made one.
void settled_as_made(const Publishing& p, const json::Value& again, const char* slug, const std::string& name) {
  if (*slug) {
    if (ended_as(again, "done", name)) {
      EXPECT_TRUE(has_line(again, "Created series 41")) << name;
    }
    EXPECT_EQ(p.site.episodes().size(), 1u) << name;
  } else {
    const std::string error = again["error"].is_string() ? again["error"].get<std::string>() : "";
    EXPECT_TRUE(error.starts_with("The site's answer to making the series \"Tea Time\" was lost, and the site now "
                                  "lists series 41 under that title"))
        << name << ": " << error;
  }
  EXPECT_EQ(p.site.created().size(), 1u) << name << ": made once";
}

// A new series made, and its answer failed in each way. With a web address
// of its own (`slug`) the resume takes it; without one, nothing tells it
// from another folder's series of its title, and the job stops.
void made_once_whatever_the_answer(const char* slug) {
  const ShortStall stall;
  for (const AfterWork& c : after_work()) {
    const std::string name = c.name + (*slug ? ", with an address" : ", without one");
    Publishing p(1);
    p.request.series.slug = slug;
    c.arm(p.site, "/api/admin/series");
    p.start();
    const json::Value failed = p.ended();
    EXPECT_TRUE(failed.value("error", "").starts_with(c.error)) << name << ": " << failed.value("error", "");
    p.settle();

    p.resume();
    settled_as_made(p, p.ended(1), slug, name);
    p.settle();
  }
}

TEST(JobsPublish, ASeriesTheSiteMadeWhoseAnswerFailedIsTakenByItsOwnAddress) { made_once_whatever_the_answer("tea-time"); }

TEST(JobsPublish, ASeriesTheSiteMadeWhoseAnswerFailedWithoutAnAddressStopsTheJob) { made_once_whatever_the_answer(""); }

TEST(JobsPublish, APostWhoseConnectionClosedBeforeItsAnswerIsSentOnceAndSettledByTheResume) {
  // The site makes the episode, or the series, and its connection closes
  // before a byte of the answer: a restarted process, a proxy that dropped it.
  for (const char* path : {"/api/admin/episodes", "/api/admin/series"}) {
    const bool episode = path == std::string("/api/admin/episodes");
    Publishing p(1);
    if (episode) {
      lighthouse(p);
      other_folder(p.site).add_episode(12, "video/first", 60, "The Lighthouse", std::nullopt);
    } else {
      p.request.series.slug = "tea-time";
    }
    p.site.fail_after_work("POST", path, testing::Fate::Closed);
    p.start();
    const json::Value failed = p.ended();
    EXPECT_TRUE(failed.value("error", "").starts_with("Could not reach the site: ")) << path << ": " << failed;
    std::vector<SeenRequest> sent = p.site.requests("POST", path);
    if (episode) sent.erase(sent.begin());  // the other folder's
    ASSERT_EQ(sent.size(), 1u) << path << ": the post is never sent again by itself";
    EXPECT_FALSE(sent[0].kept) << path << ": a post goes on a connection of its own";
    p.settle();

    p.resume();
    ended_as(p.ended(1), "done", path);
    if (episode) {
      EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"The Lighthouse", "Low Tide"}));
    } else {
      EXPECT_EQ(p.site.created().size(), 1u);
      EXPECT_EQ(p.site.episodes().size(), 1u);
    }
    p.settle();
  }
}

TEST(JobsPublish, ASiteWithOnlyTheListedCallsFinishesAfterALostAnswer) {
  // The site has no episode listing: a 404 there is no refused sign-in.
  Publishing p(2);
  p.site.fail_after_work("POST", "/api/admin/episodes", testing::Fate::Cut);
  p.start();
  EXPECT_TRUE(p.ended().value("error", "").starts_with("Could not reach the site: "));
  p.settle();
  for (int again = 1; again <= 2; ++again) {  // Resume, then Publish again once done
    if (again == 1)
      p.resume();
    else
      p.start();
    const json::Value done = p.ended(again);
    if (!ended_as(done, "done", again == 1 ? "the resume" : "publishing again")) return;
    if (again == 1) {
      EXPECT_TRUE(has_line(done, "Episode 1 is number 1 on the site"));
    }
    EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", "Episode 2"}));
    p.settle();
  }
  EXPECT_EQ(p.site.requests("GET", "/api/admin/series/41/episodes").size(), 1u) << "asked once, answered 404";
}

// How many times "Low Tide" was sent to the site.
std::ptrdiff_t low_tides(const FakeSite& site) {
  const auto sent = site.requests("POST", "/api/admin/episodes");
  return std::count_if(sent.begin(), sent.end(),
                       [](const SeenRequest& r) { return json::parse(r.body)["title"] == "Low Tide"; });
}

// The words of a job stopped on an episode the count cannot tell.
std::string undecided_words(const Publishing& p, std::uint32_t was, std::uint32_t now) {
  return fmt::format(
      "The site's answer to adding episode 1 \"Low Tide\" to series 12 was lost, and the series now lists {} "
      "episodes where it listed {} before, so the studio cannot tell whether the site added it. Look for it among "
      "the series' episodes on the site: {}/admin/series/12. Then choose \"It is on the site\" or \"Post it\".",
      now, was, p.site.url());
}

TEST(JobsPublish, WithoutTheEpisodeListingTheSeriesCountSettlesALostAnswerOrTheUserChooses) {
  // Episode "Low Tide" is asked of The Lighthouse, which lists 9 episodes;
  // the answer is lost. What the series lists at the resume decides.
  struct Case {
    const char* name;
    bool added;                                      // the site added it before the answer was lost
    std::function<void(Publishing&)> meanwhile;      // before the resume
    std::optional<Choice> chosen;                    // none: the count decides
    std::size_t posts;                               // of "Low Tide", in all
    std::string line;                                // logged by the resume
  };
  const auto another = [](Publishing& p) { other_folder(p.site).add_episode(12, "video/theirs", 60, "Theirs", {}); };
  const Case cases[] = {
      {"risen by one: added", true, {}, {}, 1, "Episode 1 is number 10 on the site"},
      {"unchanged: not added", false, {}, {}, 2, "Episode 1 is number 10 on the site"},
      {"risen by two, it is there", true, another, Choice::OnSite, 1, "Episode 1 is number 0 on the site"},
      {"risen by two, post it", true, another, Choice::Post, 2, "Episode 1 is number 12 on the site"},
      {"fallen, post it", false,
       [](Publishing& p) {
         p.site.set_reply("series", R"({"series":[{"id":12,"title":"The Lighthouse","slug":"the-lighthouse",)"
                                    R"("published":1,"episodes":8,"last_season":0}]})");
       },
       Choice::Post, 2, "Episode 1 is number 10 on the site"},
  };
  for (const auto& c : cases) {
    Publishing p(1);
    lighthouse(p);
    if (c.added)
      p.site.fail_after_work("POST", "/api/admin/episodes", testing::Fate::BadGateway);
    else
      p.site.inject(Fault::of(Fault::Kind::Drop, "POST", "/api/admin/episodes"));
    p.start();
    p.ended();
    p.settle();
    if (c.meanwhile) c.meanwhile(p);

    p.resume();
    if (c.chosen) {
      const json::Value stopped = p.ended(1);
      const bool fell = std::string(c.name).starts_with("fallen");
      EXPECT_EQ(stopped.value("error", ""), undecided_words(p, 9, fell ? 8 : 11)) << c.name;
      EXPECT_EQ(low_tides(p.site), 1) << c.name << ": nothing posted";
      p.settle();
      if (fell) p.site.clear_reply("series");
      p.id = publish::start(p.fake.app, p.request, c.chosen).id;
    }
    const json::Value done = p.ended(c.chosen ? 2 : 1);
    if (!ended_as(done, "done", c.name)) continue;
    EXPECT_TRUE(has_line(done, c.line)) << c.name << ": " << json::Value(log_of(done)).dump();
    std::size_t ours = 0;
    for (const std::string& title : titles_added(p.site)) ours += title == "Low Tide";
    EXPECT_EQ(ours, c.added ? c.posts : c.posts - 1) << c.name << ": on the site";
    EXPECT_EQ(low_tides(p.site), static_cast<std::ptrdiff_t>(c.posts)) << c.name;
    EXPECT_TRUE(fs::exists(p.marker("ep-1.json"))) << c.name;
    p.settle();
  }
}

TEST(JobsPublish, AChoiceForALostAnswerIsKeptUntilARunDoesIt) {
  Publishing p(1);
  lighthouse(p);
  p.site.fail_after_work("POST", "/api/admin/episodes", testing::Fate::GatewayTimeout);
  p.start();
  p.ended();
  p.settle();
  other_folder(p.site).add_episode(12, "video/theirs", 60, "Theirs", {});
  p.resume();
  EXPECT_TRUE(p.ended(1).value("error", "").starts_with("The site's answer to adding episode 1"));
  p.settle();

  // The choice's run fails before it gets to the episode: the sign-in is refused.
  p.site.inject(Fault::answer("POST", "/api/admin/login", 401, R"({"error":"Wrong e-mail or password."})"));
  publish::start(p.fake.app, p.request, Choice::OnSite);
  EXPECT_EQ(p.ended(2).value("error", ""), "The site said: Wrong e-mail or password.");
  p.settle();
  p.resume();
  const json::Value done = p.ended(3);
  if (ended_as(done, "done", "the resume after the choice")) {
    EXPECT_TRUE(has_line(done, "Episode 1 is number 0 on the site"));
  }
  EXPECT_EQ(low_tides(p.site), 1) << "sent once";
}

// How long the site may still be at work on what it was asked after its
// answer was lost, for the jobs of a test: `time` instead of the minutes a
// gateway needs.
class SettleTime {
 public:
  explicit SettleTime(std::chrono::milliseconds time) {
    if (const char* set = std::getenv(kVariable)) was_ = set;
    ::setenv(kVariable, std::to_string(time.count()).c_str(), 1);
  }
  ~SettleTime() { was_ ? ::setenv(kVariable, was_->c_str(), 1) : ::unsetenv(kVariable); }

 private:
  static constexpr const char* kVariable = "VARNELLE_SITE_SETTLE_MS";
  std::optional<std::string> was_;
};

// The notes of a run that waited for the site to finish `what` (anything,
// when empty), whose answer was lost, each saying until when.
std::vector<std::string> waits_for(const Publishing& p, const std::string& what = "") {
  static const std::regex said("The site's answer to " + std::string("(.+)") +
                               " was lost, and the site may still be at work on it: waiting until "
                               "[0-2][0-9]:[0-5][0-9]:[0-6][0-9], then looking again");
  std::vector<std::string> out;
  for (const std::string& note : p.notes()) {
    std::smatch m;
    if (std::regex_match(note, m, said) && (what.empty() || m[1] == what)) out.push_back(note);
  }
  return out;
}

// Try again, while the site finishes what a gateway gave up on at the very
// moment the run says it waits for it: after the run's first look, before
// its next. The job as it ended; the site has done its late work by then.
json::Value try_again_while_the_site_finishes(Publishing& p) {
  p.fake.shell.on_emit = [&site = p.site](const testing::FakeShell::Event& e) {
    if (e.payload.find("may still be at work on") != std::string::npos) site.land_late_work_now();
  };
  p.resume();
  const json::Value done = p.ended(1);
  p.site.land_late_work_now();
  return done;
}

// The ask the site was sent for episode `n` of the job's series.
std::optional<EpisodeAsked> asked_for(const Publishing& p, std::int64_t series, std::size_t n) {
  const std::optional<std::string> text =
      site_shelf(p.dir, p.request.url).find(episode_asked_name(series, p.request.episodes[n - 1].path));
  return text ? read_episode_asked(*text) : std::nullopt;
}

// A film publishes three episodes. A gateway gives up on the add of episode
// 2 at once (`fate`: its 504, or the line dropped), while the site behind it
// adds the episode a little later; the user presses Try again before it
// lands. The run waits out the settling time, finds episode 2 added, and
// posts episode 3: each is on the site once. With the episode listing into
// a new series, and without it into one on the site, or the other way round.
void posted_once_when_the_site_adds_it_late(testing::Fate fate) {
  const SettleTime settle(testing::scaled(1s));
  for (const bool listing : {true, false}) {
    const bool on_site = listing == (fate == testing::Fate::Closed);  // into The Lighthouse, on the site already
    const std::string name = fmt::format("{} the episode listing, into {}", listing ? "with" : "without",
                                         on_site ? "a series on the site" : "a new one");
    Publishing p(3);
    if (on_site) {
      p.site.add_series({{"id", 12}, {"title", "The Lighthouse"}, {"slug", "the-lighthouse"}, {"published", 1},
                         {"episodes", 9}, {"last_season", 0}});
      p.request.series_id = 12;
    }
    if (listing) p.site.serve_episode_listing();
    p.site.finish_late("POST", "/api/admin/episodes", fate, testing::hang_bound(), 1, 1);
    p.start();
    const std::string error = p.ended().value("error", "");
    EXPECT_TRUE(fate == testing::Fate::Closed ? error.starts_with("Could not reach the site: ")
                                              : error == "The site answered 504 Gateway Timeout.")
        << name << ": " << error;
    p.settle();
    const std::optional<EpisodeAsked> asked = asked_for(p, on_site ? 12 : 41, 2);
    EXPECT_TRUE(asked && asked->lost) << name << ": when the answer was lost is noted on the ask";
    EXPECT_TRUE(p.site.late_work_pending()) << name << ": the site has not added it before Try again";

    const json::Value done = try_again_while_the_site_finishes(p);
    if (!ended_as(done, "done", name)) continue;
    EXPECT_EQ(waits_for(p, "adding episode 2 \"Episode 2\"").size(), 1u)
        << name << ": " << json::Value(p.notes()).dump();
    const std::uint32_t first = on_site ? 10 : 1;
    EXPECT_TRUE(has_line(done, fmt::format("Episode 2 is number {} on the site", first + 1)))
        << name << ": " << json::Value(log_of(done)).dump();
    EXPECT_TRUE(has_line(done, fmt::format("Episode 3 is number {} on the site", first + 2))) << name;
    EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", "Episode 2", "Episode 3"}))
        << name << ": each on the site once";
    p.settle();
  }
}

TEST(JobsPublish, AnEpisodeTheSiteAddsLateAfterAGatewayTimeoutIsWaitedForAndPostedOnce) {
  posted_once_when_the_site_adds_it_late(testing::Fate::GatewayTimeout);
}

TEST(JobsPublish, AnEpisodeTheSiteAddsLateAfterTheLineDroppedIsWaitedForAndPostedOnce) {
  posted_once_when_the_site_adds_it_late(testing::Fate::Closed);
}

TEST(JobsPublish, AnEpisodeTheSiteNeverAddedIsPostedOnceItsSettlingTimeHasPassed) {
  // A gateway answers 504 for the add of episode 2, and the site behind it
  // never adds it. Try again at once waits out the settling time, then posts
  // it; Try again once that time has passed posts it at once. A clock set
  // back since the answer was lost makes the wait no longer.
  const std::chrono::milliseconds settle_time = testing::scaled(1s);
  const SettleTime settle(settle_time);
  struct Case {
    bool listing;
    bool later;     // Try again once the settling time has passed
    bool set_back;  // the clock was set back an hour since the answer was lost
  };
  for (const Case& c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true}}) {
    const std::string name = fmt::format("{} the episode listing, Try again {}{}", c.listing ? "with" : "without",
                                         c.later ? "once the settling time has passed" : "at once",
                                         c.set_back ? ", the clock set back" : "");
    Publishing p(2);
    if (c.listing) p.site.serve_episode_listing();
    p.site.inject(Fault::answer("POST", "/api/admin/episodes", 504, testing::gateway_page(testing::Fate::GatewayTimeout),
                                1, 1));
    p.start();
    EXPECT_EQ(p.ended().value("error", ""), "The site answered 504 Gateway Timeout.") << name;
    p.settle();
    if (c.later) std::this_thread::sleep_for(settle_time);
    if (c.set_back)
      note_episode_lost(site_shelf(p.dir, p.request.url), episode_asked_name(41, p.request.episodes[1].path),
                        now_ms() + 3'600'000);

    p.resume();
    const json::Value done = p.ended(1);
    if (!ended_as(done, "done", name)) continue;
    EXPECT_EQ(waits_for(p, "adding episode 2 \"Episode 2\"").size(), c.later ? 0u : 1u) << name;
    EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", "Episode 2"})) << name;
    EXPECT_EQ(p.site.requests("POST", "/api/admin/episodes").size(), 3u) << name << ": episode 2 posted once again";
    p.settle();
  }
}

TEST(JobsPublish, APauseEndsTheWaitForALostAnswerAtOnceAndWhatTheSiteShowsOrTheUserChoosesSettlesItAtOnce) {
  // The site adds "Low Tide" a while after a gateway gave up on it; Try
  // again waits, and the user pauses the wait. Then the site shows it added
  // and Try again takes it, or the user says it is on the site: at once
  // either way, though the settling time is far from over.
  const SettleTime settle(testing::scaled(1min));
  for (const bool chosen : {false, true}) {
    const std::string name = chosen ? "chosen: it is on the site" : "shown added by the count";
    Publishing p(1);
    lighthouse(p);
    p.site.finish_late("POST", "/api/admin/episodes", testing::Fate::GatewayTimeout, testing::hang_bound());
    p.start();
    p.ended();
    p.settle();

    p.resume();
    testing::wait_job(p.fake.shell, p.job(), [](const json::Value& j) {
      return j.value("note", "").find("may still be at work on it: waiting until") != std::string::npos;
    });
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.fake.running.pause({p.dir, p.job()})) << name;
    p.wait("paused");
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, testing::kPauseBound) << name;
    p.settle();
    EXPECT_EQ(low_tides(p.site), 1) << name << ": posted during the wait";

    if (chosen) {
      p.id = publish::start(p.fake.app, p.request, Choice::OnSite).id;
    } else {
      p.site.land_late_work_now();
      p.resume();
    }
    const json::Value done = p.ended(1);
    p.site.land_late_work_now();
    if (!ended_as(done, "done", name)) continue;
    EXPECT_TRUE(has_line(done, chosen ? "Episode 1 is number 0 on the site" : "Episode 1 is number 10 on the site"))
        << name << ": " << json::Value(log_of(done)).dump();
    EXPECT_EQ(waits_for(p, "adding episode 1 \"Low Tide\"").size(), 1u) << name;
    EXPECT_EQ(waits_for(p).size(), 1u) << name << ": only the paused run waited: " << json::Value(p.notes()).dump();
    EXPECT_EQ(titles_added(p.site), std::vector<std::string>{"Low Tide"}) << name;
    p.settle();
  }
}

TEST(JobsPublish, ASeriesAGatewayGaveUpOnIsWaitedForAndNeverMadeTwice) {
  // A gateway gives up on making the new series at once, and the site makes
  // it a little later; Try again before then waits. With a web address of
  // its own the run takes the series; without one, nothing tells it from
  // another folder's series of its title, and the run stops to say so.
  const SettleTime settle(testing::scaled(1s));
  struct Case {
    testing::Fate fate;
    const char* slug;
  };
  for (const Case& c : {Case{testing::Fate::GatewayTimeout, "tea-time"}, Case{testing::Fate::Closed, ""}}) {
    const std::string name = fmt::format("{}, {}", testing::fate_name(c.fate), *c.slug ? "an address" : "no address");
    Publishing p(1);
    p.request.series.slug = c.slug;
    p.site.finish_late("POST", "/api/admin/series", c.fate, testing::hang_bound());
    p.start();
    p.ended();
    p.settle();
    const std::optional<SeriesAsked> asked = find_series_asked(p.work());
    EXPECT_TRUE(asked && asked->lost) << name << ": when the answer was lost is noted on the ask";
    EXPECT_TRUE(p.site.late_work_pending()) << name << ": the site has not made it before Try again";

    const json::Value again = try_again_while_the_site_finishes(p);
    EXPECT_EQ(waits_for(p, "making the series \"Tea Time\"").size(), 1u)
        << name << ": " << json::Value(p.notes()).dump();
    settled_as_made(p, again, c.slug, name);
    p.settle();
  }
}

TEST(JobsPublish, ACallThatFailedWhileTheJobWasPausedIsMadeAgainAtTheResume) {
  Publishing p(1);
  p.site.hold("POST", "/api/admin/episodes");
  p.pause_during_held_call(p.start());
  p.site.set_reply("episode", R"({"error":"Try again later."})", 503);
  p.site.release();
  jobs::wait_for_lasting_calls();
  const std::optional<EpisodeAsked> asked = asked_for(p, 41, 1);
  EXPECT_TRUE(asked && asked->lost) << "the call's own thread notes when its answer was lost";

  p.site.set_reply("episode", R"({"number":1})");
  p.resume();
  const json::Value done = p.wait("done");
  EXPECT_EQ(p.site.requests("POST", "/api/admin/episodes").size(), 2u) << "asked again, not failed with the old error";
  EXPECT_TRUE(has_line(done, "Episode 1 is number 1 on the site"));
}

TEST(JobsPublish, AFolderTheStudioCannotRecordAsPostingSendsNothingAndSaysSo) {
  // A file stands where the studio records the folders that post to the
  // site; the user moves it and tries again.
  struct Case {
    const char* name;
    bool on_site;  // the series is on the site: the record is first needed by the episode
  };
  for (const Case& c : {Case{"a new series", false}, Case{"a series on the site", true}}) {
    Publishing p(1);
    p.request.poster = p.dir / "poster.png";
    if (c.on_site) lighthouse(p);
    const fs::path record = posting_record(p.request.url);
    testing::write_text(record, "in the way");
    p.start();
    const std::string error = p.ended().value("error", "");
    EXPECT_TRUE(error.starts_with(fmt::format("Nothing was sent to the site: the studio's record that {} posts there "
                                              "could not be saved in {} (",
                                              path_key(p.dir).string(), record.string())))
        << c.name << ": " << error;
    EXPECT_TRUE(error.ends_with("). Free some space, or make that folder writable, then try again."))
        << c.name << ": " << error;
    for (const SeenRequest& r : p.site.requests())
      EXPECT_TRUE(r.method == "GET" || r.path == "/api/admin/login") << c.name << ": sent " << r.method << " " << r.path;
    p.settle();

    fs::remove(record);
    testing::DiskCalls disk;
    p.resume();
    const json::Value done = p.ended(1);
    if (!ended_as(done, "done", c.name)) continue;
    EXPECT_EQ(p.site.created().size(), c.on_site ? 0u : 1u) << c.name;
    EXPECT_EQ(p.site.episodes().size(), 1u) << c.name;
    const auto calls = disk.calls();
    const auto recorded = std::count_if(calls.begin(), calls.end(), [&](const testing::DiskCall& call) {
      return call.kind == testing::DiskCall::Kind::Rename && fs::path(call.to).parent_path() == record;
    });
    EXPECT_EQ(recorded, 1) << c.name << ": recorded once, by the first part that asks the site";
  }
}

TEST(JobsPublish, ASiteAnswerWhoseMarkerCannotBeWrittenIsKeptAndTheResumeRecordsIt) {
  // The disk fills just as the site answers: the marker's write fails once.
  // The job waits for the answer, or was paused while the site held it.
  struct Case { const char* name; const char* path; const char* marker; bool paused; std::uint32_t parts_done; };
  const Case cases[] = {
      {"episode, waited for", "/api/admin/episodes", "ep-1.json", false, 1},
      {"episode, paused meanwhile", "/api/admin/episodes", "ep-1.json", true, 1},
      {"series, waited for", "/api/admin/series", "series.json", false, 0},
      {"series, paused meanwhile", "/api/admin/series", "series.json", true, 0},
  };
  for (const auto& c : cases) {
    Publishing p(1);
    p.request.poster = p.dir / "poster.png";
    const bool series = c.parts_done == 0;
    if (series) {  // the episode is on the site already, so the resume has only the series to finish
      publish::job(p.request);
      testing::write_text(p.work() / "ep-1.json", R"({"number":7,"video":"video/x"})");
    }
    testing::DiskCalls disk;
    p.site.hold("POST", c.path);
    const std::string id = p.start();
    if (c.paused) p.pause_during_held_call(id);
    ASSERT_TRUE(p.site.held()) << c.name;
    disk.fail_next(testing::DiskCall::Kind::FlushData, ENOSPC);
    p.site.release();
    if (c.paused) {
      jobs::wait_for_lasting_calls();
    } else {
      const json::Value failed = p.wait("failed");
      const std::string error = failed.value("error", "");
      EXPECT_TRUE(error.starts_with(std::string(series ? "Series 41" : "Episode 1") +
                                    " is on the site, but its record could not be saved: No space left on device"))
          << c.name << ": the write's own error: " << error;
      EXPECT_NE(error.find("It is held until a resume saves it"), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(failed["parts_done"], c.parts_done) << c.name;
      p.settle();
    }
    const auto calls = disk.calls();
    const auto failed_write = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.failed; });
    ASSERT_NE(failed_write, calls.end()) << c.name;
    EXPECT_EQ(failed_write->path, temporary_path(p.marker(c.marker)).string()) << c.name;
    EXPECT_FALSE(fs::exists(p.marker(c.marker))) << c.name;

    const std::size_t sent = p.site.requests().size();
    p.resume();
    const json::Value done = p.wait("done");
    EXPECT_EQ(p.site.requests().size(), sent) << c.name << ": the resume sends the site nothing";
    if (done.value("state", "") != "done") continue;  // reported by the wait
    EXPECT_EQ(p.site.created().size(), 1u) << c.name;
    EXPECT_EQ(p.site.episodes().size(), series ? 0u : 1u) << c.name;
    if (series) {
      EXPECT_EQ(find_series_marker(p.work()).value_or(SeriesMarker{}).series_id, 41) << c.name;
      EXPECT_EQ(done["output"], p.site.url() + "/admin/series/41") << c.name;
      EXPECT_TRUE(has_line(done, "Created series 41")) << c.name;
    } else {
      const std::string video = json::parse(p.site.requests("POST", "/api/admin/episodes")[0].body)["video"];
      EXPECT_EQ(json::parse(testing::read_text(p.marker("ep-1.json")))["video"], video) << c.name;
      EXPECT_TRUE(has_line(done, "Episode 1 is number 1 on the site")) << c.name;
    }
  }
}

// Two episodes go up as a new series, which the site numbers 41; a third is
// cut beside them, and the user publishes all three.
struct ThirdCut {
  Publishing p{3};
  Episode third = p.request.episodes[2];
  std::string first;  // the first job's id

  // `cut_into_a_folder`: the film's cuts lie in its folder "episodes", as the
  // episode cutter leaves them.
  explicit ThirdCut(bool cut_into_a_folder = false) {
    if (cut_into_a_folder) {
      testing::write_text(p.dir / "film.json", "{}");
      fs::create_directories(p.dir / "episodes");
      for (Episode& episode : p.request.episodes) {
        const fs::path moved = p.dir / "episodes" / episode.path.filename();
        fs::rename(episode.path, moved);
        episode.path = moved;
      }
      third = p.request.episodes[2];
    }
    p.request.poster = p.dir / "poster.png";
    p.request.episodes.resize(2);
    first = p.start();
    p.wait("done");
    p.settle();
    p.request.episodes.push_back(third);
  }
  // Publishes the request as it stands and waits for its job's end.
  json::Value publish() {
    p.id = publish::start(p.fake.app, p.request).id;
    return testing::wait_job(p.fake.shell, p.id, [](const json::Value& j) {
      return j["parts_total"] == 4 && (j["state"] == "done" || j["state"] == "failed");
    });
  }
};

TEST(JobsPublish, ARequestToASeriesThisFolderMadeReadsItsMarkersWhateverFormItTakes) {
  const auto picked = [](Publishing& p) { p.request.series_id = 41; };  // "A series already on the site"
  // The markers as an earlier version left them, in the first job's folder.
  const auto earlier = [](ThirdCut& t) {
    fs::remove_all(t.p.dir / ".work" / "paid");
    const fs::path work = t.p.dir / ".work" / t.first;
    for (const auto& entry : fs::directory_iterator(work))
      if (is_marker(entry.path().filename())) fs::remove(entry.path());
    testing::write_text(work / "series.json", R"({"series_id":41})");
    testing::write_text(work / "ep-1.json", R"({"number":1,"video":"video/1"})");
    testing::write_text(work / "ep-2.json", R"({"number":2,"video":"video/2"})");
  };
  struct Case { const char* name; std::function<void(ThirdCut&)> change; bool cut_into_a_folder = false; };
  const Case cases[] = {
      {"the series picked on the site", [&](ThirdCut& t) { picked(t.p); }},
      {"picked, with the markers of an earlier version", [&](ThirdCut& t) { earlier(t); picked(t.p); }},
      {"picked from another film's folder, with its cuts",
       [&](ThirdCut& t) {
         picked(t.p);
         t.p.request.dir = testing::temp_dir("Other film");
       }},
      // Without a film chosen, the job is kept beside the first episode.
      {"picked with no film chosen",
       [&](ThirdCut& t) {
         picked(t.p);
         t.p.request.dir = t.p.dir / "episodes";
       },
       true},
  };
  for (const auto& c : cases) {
    ThirdCut t(c.cut_into_a_folder);
    c.change(t);
    const json::Value done = t.publish();
    EXPECT_EQ(done.value("state", ""), "done") << c.name << ": " << done.value("error", "");
    EXPECT_EQ(t.p.site.created().size(), 1u) << c.name;
    EXPECT_EQ(titles_added(t.p.site), (std::vector<std::string>{"Episode 1", "Episode 2", "Episode 3"}))
        << c.name << ": only the new cut is posted";
    t.p.settle();
  }
}

TEST(JobsPublish, AfterAFinishedPublishAChangeTheSiteWouldNotShowIsRefused) {
  // The whole of what the site holds: the first job's poster and episode 1.
  const auto admin = [](const Publishing& p) { return p.site.url() + "/admin/series/41."; };
  const auto poster = [&](const Publishing& p) {
    return (p.dir / "poster.png").string() +
           " has changed since the series was made with it, and the site shows it as it was then. Put the earlier "
           "picture back to go on publishing, or change it on the site: " + admin(p);
  };
  const auto cut = [&](const Publishing& p) {
    return p.request.episodes[0].path.string() +
           " has changed since it was posted to the site, and the site shows it as it was then. Put the earlier cut "
           "back to go on publishing, or change that episode on the site: " + admin(p);
  };
  const auto new_poster = [](Publishing& p) { testing::write_text(p.dir / "poster.png", "another poster"); };
  const auto old_poster = [](Publishing& p) { testing::write_text(p.dir / "poster.png", "poster bytes"); };
  const auto new_cut = [](Publishing& p) { testing::write_text(p.request.episodes[0].path, video_bytes(0.8)); };
  const auto old_cut = [](Publishing& p) { testing::write_text(p.request.episodes[0].path, video_bytes()); };
  struct Case {
    const char* name;
    std::function<void(Publishing&)> change, put_back;
    std::function<std::string(const Publishing&)> refusal;
  };
  const Case cases[] = {
      {"the poster changed", new_poster, old_poster, poster},
      {"the poster changed, the series marked before pictures were",
       [&](Publishing& p) {
         testing::write_text(p.work() / "series.json",
                             series_marker_text(41, Made{p.request.series, p.request.poster, p.request.banner}));
         new_poster(p);
       },
       old_poster, poster},
      {"episode 1 cut again", new_cut, old_cut, cut},
      {"episode 1 cut again, the series picked on the site",
       [&](Publishing& p) {
         new_cut(p);
         p.request.series_id = 41;
       },
       old_cut, cut},
      {"the series picked with a season",
       [](Publishing& p) {
         p.request.series_id = 41;
         p.request.season = 1;
       },
       [](Publishing& p) { p.request.season.reset(); },
       [&](const Publishing& p) {
         return "Sorella already holds what this job sent, and the studio cannot change it there: episode 1 has no "
                "season; episode 2 has no season. Put that back as it was to go on publishing, then make the change "
                "on the site: " + admin(p);
       }},
  };
  for (const auto& c : cases) {
    ThirdCut t;
    const int logins = t.p.site.logins();
    c.change(t.p);
    EXPECT_EQ(error_text([&] { publish::start(t.p.fake.app, t.p.request); }), c.refusal(t.p)) << c.name;
    EXPECT_EQ(t.p.site.logins(), logins) << c.name << ": refused before anything is sent";

    c.put_back(t.p);
    EXPECT_EQ(t.publish().value("state", ""), "done") << c.name;
    EXPECT_EQ(titles_added(t.p.site), (std::vector<std::string>{"Episode 1", "Episode 2", "Episode 3"})) << c.name;
    t.p.settle();
  }
}

TEST(JobsPublish, AnEpisodeMarkerTheDiskRefusedIsHeldAndNoRequestPostsTheEpisodeAgain) {
  Publishing p(2);
  testing::DiskCalls disk;
  p.site.hold("POST", "/api/admin/episodes");  // episode 1's
  p.start();
  ASSERT_TRUE(p.site.held());
  disk.fail_next(testing::DiskCall::Kind::FlushData, ENOSPC);
  p.site.release();
  const json::Value failed = p.wait("failed");
  EXPECT_EQ(failed["error"],
            "Episode 1 is on the site, but its record could not be saved: No space left on device (os error 28). "
            "Free some space on that disk, then try again. It is held until a resume saves it, so the episode is not "
            "posted again: free some space and resume before quitting the studio.");
  p.settle();
  EXPECT_TRUE(site_shelf(p.dir, p.request.url).has(episode_marker_name(41, p.request.episodes[0].path)))
      << "held by the door for paid answers, which a close writes";

  p.request.series_id = 41;  // the user picks the series on the site instead
  p.start();
  EXPECT_EQ(p.wait("done").value("state", ""), "done");
  EXPECT_EQ(titles_added(p.site), (std::vector<std::string>{"Episode 1", "Episode 2"}));
}

}  // namespace
}  // namespace varnelle::publish
