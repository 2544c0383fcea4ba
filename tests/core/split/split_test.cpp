/*
 * Tests the cutting of a video into chunk files, first through the naming and list-reading helpers
 * on plain values, then through whole jobs on a six-second clip. A job test builds its job with
 * job(), hands it to jobs::run with a pause signal, and judges the state that comes back together
 * with the files left in the output folder. The result is read back from Film.chunks.json with
 * open(). Both running tests register the split kind before they call jobs::run.
 */
#include "core/split/split.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stop_token>

#include "core/kinds.hpp"
#include "core/media/ffmpeg.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::split {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

TEST(SplitNames, NamesChunksAfterTheVideo) {
  struct Case { const char* video; std::uint32_t k, n; const char* name; };
  // The number is padded to two digits at least and to three once n needs them: 9 of 9 gives 09, 1
  // of 100 gives 001. The extension comes out in lower case, and a name without one gets .mkv. A
  // leading dot starts no extension in std::filesystem, so ".mkv" counts as a whole stem.
  const Case cases[] = {
      {"/v/Film.mp4", 1, 1, "Film part-01.mp4"},   {"/v/Film.mp4", 9, 9, "Film part-09.mp4"},
      {"/v/Film.mp4", 1, 100, "Film part-001.mp4"}, {"/v/Talk.MP4", 3, 12, "Talk part-03.mp4"},
      {"/v/noext", 2, 5, "noext part-02.mkv"},      {"/v/.mkv", 1, 2, ".mkv part-01.mkv"},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_name(c.video, c.k, c.n), c.name) << c.video;
  EXPECT_EQ(default_out("/films/Film.mp4"), fs::path("/films/Film chunks"));
  // A path that ends in a slash has no file name, so "video" takes its place.
  EXPECT_EQ(default_out("/films/"), fs::path("/films/video chunks"));
}

TEST(SplitNames, ReadsTheSegmentListFromTheEndOfEachLine) {
  // Counting fields from the end keeps the comma inside the quoted name from shifting the times. A
  // carriage return and a space before a number are accepted, while a line without times, or with
  // a time that is no number, is passed over.
  EXPECT_EQ(parse_list("0000.mp4,0.000000,10.010000\r\n\"a,b/0001.mp4\",10.01, 20.5\nbroken\nx,1,nope\n"),
            (std::vector<std::pair<double, double>>{{0, 10.01}, {10.01, 20.5}}));
}

TEST(SplitJob, RefusesChunksShorterThanASecond) {
  const fs::path out = testing::temp_dir("out") / "chunks";
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // 0.01 minutes is 0.6 s and is refused; the 0.017 used below is 1.02 s and passes.
  for (double minutes : {0.01, 0.0, -1.0, inf, nan}) {
    EXPECT_EQ(error_text([&] { job({"/v/Film.mp4", minutes, out}); }),
              "Minutes per chunk must be a number above 0 (one second at least).")
        << minutes;
    EXPECT_FALSE(fs::exists(out)) << "nothing is created";
  }
  const jobs::Job made = job({"/v/Film.mp4", 0.017, out});
  EXPECT_EQ(made.id, job_id({"/v/Film.mp4", 5, out})) << "the id hangs on the two paths only";
  // "split-" is 6 characters, followed by 16 hex digits for a 64-bit hash.
  EXPECT_EQ(made.id.size(), 22u);
  EXPECT_TRUE(fs::is_regular_file(out / ".work" / "jobs" / (made.id + ".json")));
  EXPECT_EQ(job_id({"", 1, ""}), "split-af63c74c8601c8dd") << "FNV-1a of a lone line feed";
}

TEST(SplitJob, CutsAVideoIntoChunksAndReplacesEarlierOnes) {
  jobs::register_kind(Tool::Split, kind_of(Tool::Split));  // other suites plug in fakes
  const fs::path dir = testing::temp_dir("films");
  const fs::path video = dir / "Film.mp4";
  ASSERT_TRUE(testing::make_clip(video, 64, 48, 6));
  // In an ffmpeg output pattern a percent sign starts a number field, and a comma separates fields
  // in the segment list, so this folder name would upset either if it got into them unescaped.
  const fs::path out = dir / "100% done, really";
  for (int k = 1; k <= 12; ++k) testing::write_file(out / fmt::format("Film part-{:02}.mp4", k), "old");
  const std::vector<std::string> kept{"Film part-final.mp4", "Film part-.mp4", "Film part-01 copy.mp4",
                                      "Film part-01.mkv"};
  for (const auto& name : kept) testing::write_file(out / name, "keep");

  std::stop_source go;  // never pulled
  // 1/30 of a minute is 2 s, so the 6 s clip gives three chunks and the old parts 4 to 12 have to
  // go.
  const jobs::Job ended = jobs::run(job({video, 1.0 / 30, out}), jobs::PauseSignal(go.get_token()), [](const jobs::Job&) {});
  ASSERT_EQ(ended.state, jobs::JobState::Done) << ended.error.value_or("");
  const Chunks list = open(out / "Film.chunks.json");
  ASSERT_EQ(list.chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.chunks[i].path, out / fmt::format("Film part-{:02}.mp4", i + 1));
    // Cut at the key frame after every 2 s (one each half second; the sound shifts them a little).
    EXPECT_NEAR(list.chunks[i].duration_s, 2, 0.5);
    EXPECT_NEAR(list.chunks[i].start_s, 2.0 * static_cast<double>(i), 0.5);
  }
  for (int k = 4; k <= 12; ++k) EXPECT_FALSE(fs::exists(out / fmt::format("Film part-{:02}.mp4", k))) << k;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_FALSE(fs::exists(out / ".work" / ended.id)) << "the work folder is gone";
  EXPECT_EQ(ended.output, out / "Film.chunks.json");
  EXPECT_NE(std::find_if(ended.log_lines.begin(), ended.log_lines.end(),
                         [](const jobs::LogLine& l) { return l.text == "Wrote 3 chunks"; }),
            ended.log_lines.end());
  const std::string text = testing::read_file(out / "Film.chunks.json");
  EXPECT_EQ(text.back(), '}') << "no line break at the end";

  // The list must read back the same with a chunk gone, so open() may not depend on the chunk
  // files being there.
  fs::rename(out / "Film part-01.mp4", dir / "moved.mp4");
  EXPECT_EQ(json::compact(json::Ordered(open(out / "Film.chunks.json"))), json::compact(json::Ordered(list)));
}

TEST(PausableSplit, APauseMidCutKillsFfmpegAndAResumeCutsAgain) {
  jobs::register_kind(Tool::Split, kind_of(Tool::Split));
  const fs::path dir = testing::temp_dir("films");
  const fs::path video = dir / "Film.mp4", out = dir / "chunks";
  ASSERT_TRUE(testing::make_clip(video, 64, 48, 6));
  testing::write_file(out / "Film part-01.mp4", "old");
  // ffmpeg reading the film at its own pace, so the cut is still going when the pause comes.
  const fs::path bin = testing::temp_dir("slow");
  // exec puts ffmpeg in the shell's place, so the process that gets killed is ffmpeg itself. The
  // real tool is looked up before VARNELLE_BIN_DIR points here, or the script could end up calling
  // itself.
  fakes::write_program(bin, "ffmpeg", "exec '" + ffmpeg::find_tool("ffmpeg").string() + "' -re \"$@\"");
  jobs::Job paused;
  {
    fakes::ScopedEnv slow("VARNELLE_BIN_DIR", bin.string());
    std::stop_source pause;
    paused = jobs::run(job({video, 10, out}), jobs::PauseSignal(pause.get_token()), [&](const jobs::Job& j) {
      // A fraction above 0 shows that the cut has begun, so the pause cannot come before ffmpeg is
      // at work.
      if (j.note == "Cutting the video into chunks" && j.part_fraction > 0) pause.request_stop();
    });
  }
  ASSERT_EQ(paused.state, jobs::JobState::Paused) << paused.error.value_or("");
  const fs::path work = out / ".work" / paused.id;
  EXPECT_FALSE(testing::any_process_naming(work.string()));
  EXPECT_EQ(testing::read_file(out / "Film part-01.mp4"), "old") << "earlier chunks stay until a cut has finished";

  std::stop_source go;  // never pulled
  // The same two paths give the same id, which is how this call finds the paused job. Ten minutes
  // is longer than the clip, so one chunk holds all of it.
  const jobs::Job resumed = jobs::run(job({video, 10, out}), jobs::PauseSignal(go.get_token()), [](const jobs::Job&) {});
  ASSERT_EQ(resumed.state, jobs::JobState::Done) << resumed.error.value_or("");
  const Chunks list = open(out / "Film.chunks.json");
  ASSERT_EQ(list.chunks.size(), 1u);
  EXPECT_NEAR(list.chunks[0].duration_s, 6, 0.5);
  EXPECT_NEAR(ffmpeg::probe(out / "Film part-01.mp4").duration_s, 6, 0.5) << "the new chunk replaced the old";
  EXPECT_FALSE(fs::exists(work));
  std::vector<std::string> lines;
  for (const auto& l : resumed.log_lines) lines.push_back(l.text);
  EXPECT_EQ(resumed.id, paused.id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Paused during part 1"), lines.end()) << "the paused job went on";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Wrote 1 chunk"), lines.end());
}

}  // namespace
}  // namespace varnelle::split
