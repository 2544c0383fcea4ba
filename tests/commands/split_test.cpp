// The split commands end to end: a clip made with ffmpeg, the real job
// engine and part loop, and real ffmpeg and ffprobe (a sleeping stand-in
// only where a cut must still be going).
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/media/probe.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/media.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands {
namespace {
namespace fs = std::filesystem;
using testing::Studio;

// Wraps the three values under "settings", the one argument start_split takes. Minutes may be a
// fraction, which lets the tests ask for chunks of a few seconds.
json::Value settings(const fs::path& video, double minutes, const fs::path& out) {
  return {{"settings", {{"video", video.string()}, {"minutes", minutes}, {"out_dir", out.string()}}}};
}

TEST(SplitCommands, DescribeCutAndReadAVideo) {
  Studio studio;
  const fs::path dir = testing::temp_dir("Talks");
  const fs::path video = dir / "Talk.MP4";
  ASSERT_TRUE(testing::make_clip(video, 64, 48, 4));

  const json::Value source = studio.ok("split_source", {{"video", video.string()}});
  // An encoded clip is rarely exactly as long as asked, hence the tolerance around 4 seconds.
  EXPECT_NEAR(source["facts"]["duration_s"].get<double>(), 4, 0.2);
  const fs::path out = dir / "Talk chunks";
  EXPECT_EQ(source["default_out"], out.string());
  EXPECT_FALSE(fs::exists(out)) << "a proposal creates nothing";
  write_atomic(dir / "notes.txt", "no video");
  // The expected text comes from probing the same file directly, so the command must pass on the
  // probe's error unchanged, whatever ffprobe says about it.
  EXPECT_EQ(studio.error("split_source", {{"video", (dir / "notes.txt").string()}}),
            testing::error_text([&] { ffmpeg::probe(dir / "notes.txt"); }));

  // 0.01 minutes is 0.6 seconds, below the one-second minimum. The refusal comes before the output
  // folder is made.
  EXPECT_EQ(studio.error("start_split", settings(video, 0.01, out)),
            "Minutes per chunk must be a number above 0 (one second at least).");
  EXPECT_FALSE(fs::exists(out));

  // 1/30 of a minute is 2 seconds, so the 4-second clip gives the two chunks counted below.
  const json::Value started = studio.ok("start_split", settings(video, 1.0 / 30, out));
  const std::string id = started["id"];
  const json::Value done = studio.wait_state(id, "done");
  studio.settle(id);
  const fs::path list = out / "Talk.chunks.json";
  EXPECT_EQ(done["output"], list.string());

  // Kept as raw text so that the second reading can be compared with it byte for byte.
  const std::string first = studio.text("split_result", {{"manifest", list.string()}});
  const json::Value chunks = json::parse(first);
  ASSERT_EQ(chunks["chunks"].size(), 2u);
  EXPECT_EQ(chunks["chunks"][1]["path"], (out / "Talk part-02.mp4").string());
  EXPECT_EQ(first.find('\n'), std::string::npos) << "compact";
  // Moves a chunk away after the list was read. The answer stays the same because it comes from
  // the list alone, so a listed path may point to a file that is gone.
  fs::rename(out / "Talk part-01.mp4", dir / "kept.mp4");
  EXPECT_EQ(studio.text("split_result", {{"manifest", list.string()}}), first) << "the chunks are not checked";

  EXPECT_EQ(studio.error("split_result", {{"manifest", (out / "gone.json").string()}}),
            "No such file or directory (os error 2)");
  // Only the start of the message is fixed; the rest is the JSON parser's own wording.
  EXPECT_EQ(studio.error("split_result", {{"manifest", (dir / "notes.txt").string()}}).rfind("could not read JSON: ", 0),
            0u);
}

TEST(SplitCommands, ASecondStartWhileCuttingAnswersTheRunningJob) {
  Studio studio;
  const fs::path dir = testing::temp_dir("Long");
  const fs::path video = dir / "long.mp4", out = dir / "chunks";
  ASSERT_TRUE(testing::make_clip(video, 64, 48, 2));
  // An ffmpeg that never finishes holds the job in its cut; ffprobe is the real one.
  const fs::path bin = testing::temp_dir("bin");
  // `exec` replaces the shell with the sleep, so stopping the started process stops the sleep
  // itself and leaves no child behind.
  fakes::write_program(bin, "ffmpeg", "exec sleep 60");
  fakes::ScopedEnv slow("VARNELLE_BIN_DIR", bin.string());

  const std::string id = studio.ok("start_split", settings(video, 1, out))["id"];
  // Waits until the cut is under way, so that the second start surely meets a running job.
  studio.wait(id, [](const json::Value& j) { return j["note"] == "Cutting the video into chunks"; });
  // Asks for 2 minutes this time. The answer still shows 1.0: a running job keeps the settings it
  // was started with.
  const json::Value again = studio.ok("start_split", settings(video, 2, out));
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["state"], "running");
  EXPECT_EQ(again["settings"]["minutes"], 1.0);

  // The job is found by its output folder and id together, not by the video's folder.
  EXPECT_TRUE(studio.running.pause({out, id}));
  studio.wait_state(id, "paused");
  studio.settle(id);
}

}  // namespace
}  // namespace varnelle::commands
