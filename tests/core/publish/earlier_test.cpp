// Publish records an earlier version failed while the site may have made
// what it asked for: which are asked again, to be settled as lost answers,
// and that a failure of this version is never taken for one.
#include "core/publish/earlier.hpp"

#include <gtest/gtest.h>

#include "core/jobs/task.hpp"
#include "core/publish/job.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/start.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/site.hpp"
#include "support/files.hpp"
#include "support/job_events.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::publish {
namespace {
namespace fs = std::filesystem;
using jobs::JobState;

// Both tests use these words: the first writes them into a made-up log, the second gets them from
// a real run, so the error's text alone can't tell which version failed.
constexpr const char* kGateway = "The site answered 502 Bad Gateway.";

// Each case builds a failed job by hand, calls settle_earlier_failure once, and compares the asks
// kept before and after. The job engine isn't run here.
TEST(PublishEarlier, AsksAgainOnlyWhatAnEarlierVersionMayHaveMadeAndLetGoOf) {
  struct Case {
    const char* name;
    // The last entry must begin with "Failed: ", because the job's error is cut from it.
    std::vector<std::string> log;  // the record's, after "Started"
    std::string note;
    std::uint32_t parts_done;
    bool new_series;
    // Runs last before the settling, once the job is complete and its log is aged; left empty,
    // nothing more is set up.
    std::function<void(const jobs::Job&, const Settings&)> also;
    bool asked;
  };
  // This file alone sets "this version ran it" apart from a case that is asked again, so its
  // presence decides, whatever the log says.
  const auto stamped = [](const jobs::Job& job, const Settings&) {
    testing::write_text(job.work_dir() / "asks-kept.json", "{}");
  };
  // This ask holds a count (8) and a video. One written by the settling would hold neither, so
  // overwriting it would show as a changed text.
  const auto ask_stands = [](const jobs::Job& job, const Settings& r) {
    write_episode_asked(site_shelf(job.dir, r.url), episode_asked_name(12, r.episodes[0].path),
                        {{r.episodes[0].path, "h", 12, "Low Tide", true, {}, {}}, "video/v", 8, {}, {}, {}});
  };
  // With a marker on the shelf no ask may appear beside it: the ask is absent before and must stay
  // absent.
  const auto marker_stands = [](const jobs::Job& job, const Settings& r) {
    site_shelf(job.dir, r.url)
        .keep(episode_marker_name(12, r.episodes[0].path),
              episode_marker_text(9, "video/v", {r.episodes[0].path, "h", 12, "Low Tide", true, {}, {}}));
  };
  const std::string gateway = std::string("Failed: ") + kGateway;
  const std::string adding = "Adding episode 1";
  const Case cases[] = {
      {"a gateway's 502 while adding", {"Part 1 of 2 finished", gateway}, adding, 1, false, {}, true},
      {"not reached while adding",
       {"Failed: Could not reach the site: Empty reply from server. Check the connection, then resume."}, adding, 1,
       false, {}, true},
      {"a gateway's 502 while making the series", {gateway}, "Creating the series", 0, true, {}, true},
      {"the site's own words", {"Failed: The site said: Too many requests."}, adding, 1, false, {}, false},
      {"a 4xx", {"Failed: The site answered 422 Unprocessable Entity."}, adding, 1, false, {}, false},
      {"while uploading", {gateway}, "Uploading episode 1 of 1", 1, false, {}, false},
      {"an ask stands", {gateway}, adding, 1, false, ask_stands, false},
      {"a marker stands", {gateway}, adding, 1, false, marker_stands, false},
      {"this version ran it", {gateway}, adding, 1, false, stamped, false},
      {"then a run that could not begin", {gateway, "Failed: No space left on device (os error 28)"}, adding, 1,
       false, {}, true},
      {"then a run that failed otherwise", {gateway, "Resumed at part 2 of 2", "Failed: The site said: No."}, adding,
       1, false, {}, false},
  };
  for (const Case& c : cases) {
    const fs::path dir = testing::temp_dir("Film");
    Settings r;
    r.url = "http://127.0.0.1:9";
    r.email = "admin@example.com";
    r.dir = dir;
    r.series.title = "Harbour";
    // The 12 must match the series number in the shelf names used above and below, or the reads
    // would look for another entry.
    if (!c.new_series) r.series_id = 12;
    r.episodes = {{dir / "ep.mp4", "Low Tide"}};
    testing::write_text(dir / "ep.mp4", "a cut");
    jobs::Job job;
    // The id is worked out from the request, so the request is filled in first.
    job.id = job_id(r);
    job.tool = Tool::Publish;
    job.dir = dir;
    to_json(job.settings, r);
    job.parts_total = 2;
    job.parts_done = c.parts_done;
    job.state = JobState::Failed;
    job.note = c.note;
    job.log("Started");
    for (const std::string& line : c.log) job.log(line);
    // Drops the 8 characters of "Failed: ", so the error reads as the site's words alone.
    job.error = c.log.back().substr(8);
    // When that version lost the answer: its run's failure, as its log says.
    std::uint64_t failed_at = 0;
    // The first failure counts, not the last: in "then a run that could not begin" the answer was
    // lost in the run before. Log times are in seconds and the ask's in milliseconds, so a line at
    // 5000 gives 5000000.
    for (const jobs::LogLine& line : job.log_lines)
      if (line.text.starts_with("Failed: ") && !failed_at) failed_at = line.at * 1000;
    for (jobs::LogLine& line : job.log_lines) line.at -= 3600;  // an hour ago, so no clock tick can match it by chance
    // Moves by the same hour as the log: 5000 s becomes 1400 s there, and 5000000 ms becomes
    // 1400000 ms here.
    failed_at -= 3'600'000;
    if (!c.new_series) testing::write_text(job.work_dir() / "series.json", R"({"series_id":12})");
    if (c.also) c.also(job, r);
    // Read after the case's own setup, so an ask that setup wrote counts as there before.
    const std::optional<std::string> before = site_shelf(dir, r.url).find(episode_asked_name(12, r.episodes[0].path));

    settle_earlier_failure(job, r);
    const std::optional<std::string> after = site_shelf(dir, r.url).find(episode_asked_name(12, r.episodes[0].path));
    // A new series has no number to name a shelf entry by; its ask is kept in the job's work
    // folder, and the episode checks below don't apply.
    if (c.new_series) {
      const auto asked = find_series_asked(job.work_dir());
      EXPECT_EQ(asked.has_value(), c.asked) << c.name;
      if (asked) {
        EXPECT_FALSE(asked->listed) << c.name << ": that version's listing is not known";
        EXPECT_EQ(asked->lost, failed_at) << c.name;
      }
      continue;
    }
    // Covers both kinds of refusal: no ask before and none after, or a standing ask left exactly
    // as it was.
    if (!c.asked) {
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    const auto asked = after ? read_episode_asked(*after) : std::nullopt;
    // Stops the whole test, not just this case, since the lines below read through the pointer.
    ASSERT_TRUE(asked) << c.name;
    EXPECT_EQ(asked->episode.title, "Low Tide") << c.name;
    EXPECT_FALSE(asked->listed) << c.name << ": that version's count is not known";
    EXPECT_TRUE(asked->video.empty()) << c.name;
    EXPECT_EQ(asked->lost, failed_at) << c.name << ": lost when that version's run failed";
    // The settling leaves the same file that marks a job as this version's.
    EXPECT_TRUE(fs::exists(job.work_dir() / "asks-kept.json")) << c.name;
  }
}

TEST(PublishEarlier, AFailureOfThisVersionBeforeItAsksIsNeverTakenForALostAnswer) {
  // The site fails the count read just before the add ("Adding episode 1"),
  // so nothing is asked; the resume posts it without a word about a lost answer.
  testing::FakeSite site;
  // Declared after the site, so it is destroyed first and its tasks don't outlive the site they
  // call.
  testing::FakeApp fake;
  keys::shared().remember(keys::KeyId::Sorella, site.password);
  site.add_series({{"id", 12}, {"title", "The Lighthouse"}, {"slug", "the-lighthouse"}, {"published", 1},
                   {"episodes", 8}, {"last_season", 0}});
  const fs::path dir = testing::temp_dir("Film");
  ASSERT_TRUE(testing::make_video(dir / "ep.mp4"));
  Settings r;
  r.url = site.url();
  r.email = site.email;
  r.dir = dir;
  r.series_id = 12;
  r.episodes = {{dir / "ep.mp4", "Low Tide"}};
  site.inject(testing::FakeSite::Fault::answer("GET", "/api/admin/series", 502, "", 1, 1));
  const std::string id = start(fake.app, r).id;
  const json::Value failed = testing::wait_state(fake.shell, id, "failed");
  // This error and the note below are those of the table's first case, which is asked again; the
  // words match, yet the outcome must differ.
  EXPECT_EQ(failed.value("error", ""), kGateway);
  EXPECT_EQ(failed.value("note", ""), "Adding episode 1");
  testing::settle(fake.running, id);

  // The job is loaded from its folder again, so the resume knows only what the failed run saved.
  jobs::spawn(fake.app, jobs::Job::load(jobs::Job::path(dir, id)));
  // The condition also fits the first run's "failed", so the last argument passes over that one
  // end and waits for the resume's.
  const json::Value done = testing::wait_job(
      fake.shell, id, [](const json::Value& j) { return j["state"] == "done" || j["state"] == "failed"; }, 1);
  // Taken for a lost answer, the failure would have left an ask without a count, which by_count
  // can't settle in a series the studio did not make.
  EXPECT_EQ(done["state"], "done") << done.value("error", "");
  // Counts the episodes posted during the test, not the eight the series was set up with.
  EXPECT_EQ(site.episodes().size(), 1u);
  testing::settle(fake.running, id);
}

}  // namespace
}  // namespace varnelle::publish
