/*
 * Checks the pictures taken from a film: covers of an exact size, stills that fit into a square,
 * and the saving of a finished cover. For a cover, the film's shape decides whether a narrow
 * picture is laid over a blurred fill of itself; that choice gives a list of filter graphs, tried
 * in order until one works. A run that succeeds without a picture means the moment is past the
 * end, and stops the list. Covers asked for at the same moment may share one ffmpeg run, and must
 * come out just as they do when asked alone.
 */
#include "core/combine/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <latch>
#include <limits>
#include <thread>

#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::combine {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;

// The picture size of a JPEG, as ffprobe reads it.
std::pair<std::uint32_t, std::uint32_t> size_of(const std::string& jpeg) {
  // The prober reads files, so the bytes are written out first. A size it can not find becomes 0,
  // which fails the comparison in the test instead of throwing on an empty optional.
  const fs::path file = testing::temp_dir("jpeg") / "picture.jpg";
  testing::write_file(file, jpeg);
  const auto facts = ffmpeg::probe(file);
  return {facts.width.value_or(0), facts.height.value_or(0)};
}

ffmpeg::MediaFacts sized(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
  ffmpeg::MediaFacts facts;
  facts.width = w;
  facts.height = h;
  return facts;
}

TEST(CombineFrames, CoversAreExactlyTheSizeAskedForEveryShape) {
  const fs::path dir = testing::temp_dir("films");
  struct Case { const char* name; int w, h; };
  for (const Case c : {Case{"landscape", 320, 180}, Case{"portrait", 180, 320}, Case{"square", 200, 200}}) {
    const fs::path video = dir / (std::string(c.name) + ".mp4");
    ASSERT_TRUE(testing::make_clip(video, c.w, c.h, 2));
    for (bool enhance : {false, true}) {
      const std::string jpeg = frame(video, 700, 256, 144, enhance, 0.5);
      ASSERT_GE(jpeg.size(), 2u);
      // FF D8 are the two bytes that begin every JPEG. They are checked apart from the size, so
      // that an error text or another picture format returned as bytes is caught first.
      EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8") << c.name;
      EXPECT_EQ(size_of(jpeg), std::make_pair(256u, 144u)) << c.name << " enhance " << enhance;
    }
  }
}

TEST(CombineFrames, PlacesANarrowPictureOverItsFill) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case { const char* name; ffmpeg::MediaFacts facts; double place; std::optional<Foreground> fg; };
  const Case cases[] = {
      {"9:16 in 1280x720", sized(1080, 1920), 0.5, Foreground{406, 437}},
      {"square is narrow too", sized(1080, 1080), 0.5, Foreground{720, 280}},
      {"place below 0", sized(1080, 1920), -1, Foreground{406, 0}},
      {"place above 1", sized(1080, 1920), 7, Foreground{406, 874}},
      {"place not a number", sized(1080, 1920), nan, Foreground{406, 0}},
      {"landscape", sized(1920, 1080), 0.5, std::nullopt},
      {"no picture size", sized(std::nullopt, 1080), 0.5, std::nullopt},
  };
  // A Foreground holds the picture's width and its left edge. For 1080x1920 in 1280x720 the width
  // is 720 * 1080 / 1920 = 405, made even as 406; that leaves 1280 - 406 = 874 free, and place 0.5
  // puts the edge at 437. Place is held between 0 and 1, so 7 gives 874 and -1 gives 0.
  // Not-a-number gives 0 too; it needs its own care, because comparisons with it are false.
  for (const auto& c : cases) EXPECT_EQ(foreground(c.facts, 1280, 720, c.place), c.fg) << c.name;
}

TEST(CombineFrames, TriesTheGraphsInTheirOrder) {
  // With a foreground and enhancement there are four graphs, from richest to plainest: fill with
  // enhancement, fill without, crop with enhancement, crop without. Each later one needs fewer
  // filters, so an ffmpeg that refuses one graph may still make a cover with the next.
  const auto graphs = frame_graphs(Foreground{406, 437}, 1280, 720, true);
  ASSERT_EQ(graphs.size(), 4u);
  // The picture is split in two. One copy is scaled to cover the frame, cropped, blurred and
  // darkened; the other keeps its shape at 406x720 and is laid at 437. The enhancement touches
  // only the second copy.
  EXPECT_EQ(graphs[0],
            "[0:v:0]split[a][b];[a]scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,gblur=sigma=36,"
            "eq=brightness=-0.14:saturation=1.15[bg];[b]scale=406:720:flags=lanczos,eq=contrast=1.12:saturation=1.3:"
            "brightness=0.02,unsharp=5:5:0.9[fg];[bg][fg]overlay=437:0");
  EXPECT_EQ(graphs[1],
            "[0:v:0]split[a][b];[a]scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,gblur=sigma=36,"
            "eq=brightness=-0.14:saturation=1.15[bg];[b]scale=406:720:flags=lanczos[fg];[bg][fg]overlay=437:0");
  EXPECT_EQ(graphs[2],
            "[0:v:0]scale=1280:720:force_original_aspect_ratio=increase:flags=lanczos,crop=1280:720,eq=contrast=1.12:"
            "saturation=1.3:brightness=0.02,unsharp=5:5:0.9");
  EXPECT_EQ(graphs[3], "[0:v:0]scale=1280:720:force_original_aspect_ratio=increase:flags=lanczos,crop=1280:720");
  // Without a foreground or enhancement only the plain crop is left, and it is the same text as
  // the last resort above.
  EXPECT_EQ(frame_graphs(std::nullopt, 1280, 720, false), std::vector<std::string>{graphs[3]});
}

TEST(CombineFrames, PastTheEndIsAMessageAndNoFurtherGraphIsTried) {
  const fs::path video = testing::temp_dir("films") / "tall.mp4";
  ASSERT_TRUE(testing::make_clip(video, 180, 320, 1));
  const std::string past = "There is no picture at that moment. Pick a moment before the end of the film.";
  EXPECT_EQ(error_text([&] { frame(video, 60'000, 320, 180, true, 0.5); }), past);
  EXPECT_EQ(error_text([&] { still(video, 60'000, 512); }), past);

  // ffmpeg found first in the helper folder; ffprobe still the real one.
  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  const fs::path runs = bin / "runs";
  // This script notes its arguments, writes no picture and exits with 0, just as ffmpeg does when
  // it seeks past the end.
  fakes::write_program(bin, "ffmpeg", "echo \"$@\" >> '" + runs.string() + "'");
  EXPECT_EQ(error_text([&] { frame(video, 1500, 320, 180, true, 0.5); }), past);
  // The whole log is compared, so a second run would add a line and fail the test. 1500 ms is
  // passed as 1.500 seconds. The clip is 180x320, so its width at height 180 is 101.25, made even
  // as 102, and its left edge is (320 - 102) / 2 = 109.
  EXPECT_EQ(fakes::slurp(runs),
            "-nostdin -v error -threads 1 -ss 1.500 -i " + video.string() +
                " -filter_complex_threads 1 -filter_complex " +
                frame_graphs(Foreground{102, 109}, 320, 180, true)[0] +
                " -frames:v 1 -q:v 2 -c:v mjpeg -f image2pipe -\n");

  // The next script counts the lines in this log to number its attempts, so the earlier line has
  // to go first.
  fs::remove(runs);
  fakes::write_program(bin, "ffmpeg",
                       "echo run >> '" + runs.string() + "'; printf ' \\n attempt %s \\n' $(wc -l < '" +
                           runs.string() + "') >&2; exit 1");
  // A run that exits with an error moves on to the next graph. All four fail here, and the message
  // comes from the last one, with the blank line and spaces around it trimmed.
  EXPECT_EQ(error_text([&] { frame(video, 0, 320, 180, true, 0.5); }), "ffmpeg failed: attempt 4");
  EXPECT_EQ(error_text([&] { still(video, 0, 512); }), past) << "a still does not report ffmpeg's words";
}

TEST(ConcurrentCovers, AskedAtOnceTheyShareRunsAndMatchThoseAskedAlone) {
  const fs::path dir = testing::temp_dir("films");
  const fs::path wide = dir / "wide.mp4", tall = dir / "tall.mp4";
  ASSERT_TRUE(testing::make_clip(wide, 320, 180, 4));
  ASSERT_TRUE(testing::make_clip(tall, 180, 320, 4));
  struct Ask { fs::path video; std::uint64_t at_ms; std::uint32_t w, h; bool enhance; double place; };
  // The sixth ask, at 60 s in a 4 s clip, has no picture. It stands among good ones so that a
  // failure inside a shared run is seen to reach only the ask it belongs to.
  const Ask asks[] = {
      {wide, 300, 256, 144, false, 0.5}, {wide, 900, 256, 144, true, 0.5},  {wide, 1500, 320, 180, false, 0.5},
      {wide, 2100, 160, 90, true, 0.5},  {wide, 2700, 256, 144, false, 0.5}, {wide, 60'000, 256, 144, false, 0.5},
      {tall, 500, 320, 180, true, 0},    {tall, 1700, 320, 180, false, 1},   {tall, 2900, 320, 180, true, 0.5},
  };
  // Gives either the picture's bytes or the error's text, so both outcomes compare as plain
  // strings. "no error" is what error_text returns when nothing was thrown.
  const auto picture = [](const Ask& a) {
    std::string jpeg;
    const std::string err = error_text([&] { jpeg = frame(a.video, a.at_ms, a.w, a.h, a.enhance, a.place); });
    return err == "no error" ? jpeg : err;
  };
  std::vector<std::string> alone;
  for (const Ask& a : asks) alone.push_back(picture(a));
  EXPECT_EQ(alone[5], "There is no picture at that moment. Pick a moment before the end of the film.");

  // The real ffmpeg behind one that notes its inputs.
  const fs::path bin = testing::temp_dir("bin"), runs = bin / "runs";
  // The script writes one i for each input and ends the line before it hands over to the real
  // ffmpeg, so a run shared by four asks leaves "iiii". The real path is looked up here, before
  // VARNELLE_BIN_DIR is set below; looked up later, it would be this script, which would then
  // start itself without end.
  fakes::write_program(bin, "ffmpeg", "for a in \"$@\"; do [ \"$a\" = -i ] && printf i >> '" + runs.string() +
                                          "'; done; echo >> '" + runs.string() + "'; exec '" +
                                          ffmpeg::find_tool("ffmpeg").string() + "' \"$@\"");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  // Asks gather for a few milliseconds only, which a loaded machine (or a
  // sanitizer) may stretch past for some threads; one of a few tries must
  // fill a run, and every try must answer as the asks made alone.
  std::string inputs;
  for (int attempt = 0; attempt < 3 && inputs.find("iiii\n") == std::string::npos; ++attempt) {
    fs::remove(runs);
    std::vector<std::string> together(std::size(asks));
    {
      std::latch start(std::ssize(asks));  // all ask within the gathering time, however slow threads start
      // Declared after the latch and inside its own block: the threads are joined when the block
      // ends, before the latch is destroyed and before the results are read. Each thread writes
      // only its own element of a vector that does not grow, so no lock is needed.
      std::vector<std::jthread> callers;
      for (std::size_t i = 0; i < std::size(asks); ++i)
        callers.emplace_back([&, i] {
          start.arrive_and_wait();
          together[i] = picture(asks[i]);
        });
    }
    for (std::size_t i = 0; i < std::size(asks); ++i) EXPECT_EQ(together[i], alone[i]) << "ask " << i;
    inputs = fakes::slurp(runs);
  }
  EXPECT_NE(inputs.find("iiii\n"), std::string::npos) << inputs;
}

TEST(CombineFrames, AStillFitsIntoItsSquare) {
  const fs::path video = testing::temp_dir("films") / "wide.mp4";
  ASSERT_TRUE(testing::make_clip(video, 1920, 1080, 1, false));
  const std::string jpeg = still(video, 500, 512);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // The longer side fills the square and the shape is kept: 1920 becomes 512, and 1080 * 512 /
  // 1920 = 288. Unlike a cover, a still is neither cropped nor filled.
  EXPECT_EQ(size_of(jpeg), std::make_pair(512u, 288u));
}

TEST(CombineCovers, SavesOnlyPlainJpegNamesInAFolder) {
  const fs::path dir = testing::temp_dir("film");
  const std::string jpeg = "\xFF\xD8 not really a picture";
  struct Case { const char* name; std::string file; std::string bytes; bool saved; };
  const Case cases[] = {
      {"a cover", "Film.thumbnail.jpg", jpeg, true},
      {"capital extension", "cover.JPG", jpeg, false},
      {"only the extension", ".jpg", jpeg, false},
      {"leading dot", ".cover.jpg", jpeg, false},
      {"climbs out", "../cover.jpg", jpeg, false},
      {"backslash", "sub\\cover.jpg", jpeg, false},
      {"NUL cuts the name short", std::string("film.json\0.jpg", 14), jpeg, false},
      {"a PNG", "cover.jpg", "\x89PNG\r\n", false},
      {"one byte", "cover.jpg", "\xFF", false},
      {"no bytes", "cover.jpg", "", false},
  };
  // A name must be a plain file name that ends in lower-case ".jpg" with something before it, and
  // the bytes must begin with FF D8. The NUL case gives its length, 14, because a string built
  // from the bare literal would stop at "film.json". Every refusal has the same message, whichever
  // rule was broken.
  for (const auto& c : cases) {
    if (c.saved) {
      EXPECT_EQ(save_cover(dir, c.file, c.bytes), dir / c.file) << c.name;
      EXPECT_EQ(testing::read_file(dir / c.file), c.bytes) << c.name;
    } else {
      EXPECT_EQ(error_text([&] { save_cover(dir, c.file, c.bytes); }), "That picture can not be saved here.") << c.name;
    }
  }
  save_cover(dir, "Film.thumbnail.jpg", "\xFF\xD8 again");
  EXPECT_EQ(testing::read_file(dir / "Film.thumbnail.jpg"), "\xFF\xD8 again") << "an existing cover is replaced";
  // A folder that is not there is refused with the same message as a bad name, not with the file
  // system's own error.
  EXPECT_EQ(error_text([&] { save_cover(dir / "gone", "cover.jpg", jpeg); }), "That picture can not be saved here.");
  EXPECT_EQ(fs::directory_iterator(dir) == fs::directory_iterator(), false);
  // File calls that take C strings would stop at the NUL and write "film.json" instead, so its
  // absence shows that the name was refused before anything was opened.
  EXPECT_FALSE(fs::exists(dir / "film.json"));
}

}  // namespace
}  // namespace varnelle::combine
