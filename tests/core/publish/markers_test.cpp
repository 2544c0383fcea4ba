// What a publish job writes down before it asks the site to make something:
// when the answer to an ask was lost reads back, the settling time counts
// from it or else from when the ask was sent, and asks an earlier version
// wrote still read.
#include "core/publish/markers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::publish {
namespace {
namespace fs = std::filesystem;

// Sets the file's time to `ms` unix milliseconds.
void set_time(const fs::path& file, std::uint64_t ms) {
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(ms)};
  fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
}

constexpr std::uint64_t kFileTime = 1'700'000'000'000;

TEST(PublishAsks, SettleFromWhenTheAnswerWasLostElseFromWhenTheAskWasSent) {
  const paid::Shelf shelf(testing::temp_dir("Shelf"));
  const EpisodeMarker episode{"/films/F/ep1.mp4", "h", 12, "Low Tide", true, {}, {}};
  struct Case {
    const char* name;
    Between read;
    std::optional<std::uint64_t> lost;
    std::uint64_t since;
  };
  const Case cases[] = {
      {"lost after it was sent", {1'000, 2'000}, 5'000, 5'000},
      {"no note of the loss (a crash while the call was out)", {1'000, 2'000}, std::nullopt, 2'000},
      {"written by a version that kept no times", {}, std::nullopt, kFileTime},
  };
  for (const Case& c : cases) {
    const std::string name = episode_asked_name(12, episode.path);
    write_episode_asked(shelf, name, {episode, "video/v", 8, std::nullopt, c.read, c.lost});
    set_time(shelf.file(name), kFileTime);
    const std::optional<EpisodeAsked> read = read_episode_asked(testing::read_text(shelf.file(name)));
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->lost, c.lost) << c.name;
    EXPECT_EQ(episode_settling_since(shelf, name, *read), c.since) << c.name;
  }

  // The loss noted later, as the call's own thread does; never on an ask
  // let go of meanwhile.
  const std::string name = episode_asked_name(12, episode.path);
  note_episode_lost(shelf, name, 7'000);
  EXPECT_EQ(read_episode_asked(testing::read_text(shelf.file(name)))->lost, 7'000u);
  shelf.forget(name);
  note_episode_lost(shelf, name, 8'000);
  EXPECT_FALSE(fs::exists(shelf.file(name)));

  // An ask as the release before this one wrote it.
  const std::optional<EpisodeAsked> earlier = read_episode_asked(
      R"({"listed":0,"video":"video/a","path":"/films/F/ep.mp4","hash":"c3","series_id":7,"title":"Lanterns",)"
      R"("season":null})");
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->lost);
  EXPECT_EQ(earlier->listed, 0u);
}

TEST(PublishAsks, ASeriesAskKeepsWhenItsAnswerWasLost) {
  const fs::path work = testing::temp_dir("Work");
  note_series_lost(work, 5'000);
  EXPECT_FALSE(find_series_asked(work)) << "nothing asked, nothing noted";

  Made made;
  made.series.title = "Harbour";
  write_series_asked(work, {std::vector<std::int64_t>{41}, made, std::nullopt});
  set_time(work / "series-asked.json", kFileTime);
  EXPECT_EQ(series_settling_since(work, *find_series_asked(work)), kFileTime) << "from when it was sent";
  note_series_lost(work, 5'000);
  const std::optional<SeriesAsked> asked = find_series_asked(work);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->lost, 5'000u);
  EXPECT_EQ(asked->made, made);
  EXPECT_EQ(asked->listed, std::vector<std::int64_t>{41});
  EXPECT_EQ(series_settling_since(work, *asked), 5'000u);
}

}  // namespace
}  // namespace varnelle::publish
