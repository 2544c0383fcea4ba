#include "core/combine/moments.hpp"

#include <gtest/gtest.h>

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

// Packed RGB of grey pixels.
std::string greys(std::initializer_list<unsigned char> values) {
  std::string rgb;
  for (unsigned char v : values) rgb.append(3, static_cast<char>(v));
  return rgb;
}

TEST(CombineMoments, ScoresPicturesByBrightnessSpreadDetailAndColour) {
  struct Case { const char* name; std::string rgb; std::uint32_t w, h; double score; };
  const Case cases[] = {
      // Greys 17 and 53: mean exactly 35, spread exactly 18; one step of 36 across, doubled, over 4 pixels.
      {"darkest and flattest that pass", greys({17, 53, 17, 53}), 2, 2, 0.5 * 18 + 72.0 / 4},
      {"brightest that passes", greys({207, 243, 207, 243}), 2, 2, 0.5 * 18 + 72.0 / 4},
      {"too dark", greys({16, 52, 16, 52}), 2, 2, 0},
      {"too bright", greys({208, 244, 208, 244}), 2, 2, 0},
      {"too flat", greys({18, 52, 18, 52}), 2, 2, 0},
      {"uniform grey", greys({128, 128, 128, 128}), 2, 2, 0},
      {"pixels short of the size", greys({17, 53, 17}), 2, 2, 0},
      {"no pixels", "", 0, 0, 0},
      {"a partial pixel is ignored", greys({17, 53, 17, 53}) + "\x01\x02", 2, 2, 0.5 * 18 + 72.0 / 4},
      // Red and black in one row (no detail across rows, so none at all): luma 76.245 and 0, colour 255.
      {"colour counts", std::string("\xFF\0\0\0\0\0", 6), 2, 1, 0.5 * 38.1225 + 0.3 * 255 / 2},
  };
  for (const auto& c : cases) EXPECT_NEAR(picture_score(c.rgb, c.w, c.h), c.score, 1e-9) << c.name;
}

TEST(CombineMoments, SamplesTheMiddleOfTheFilmInEqualWindows) {
  struct Case { double duration; double span, step, first0, first11; };
  const Case cases[] = {
      {1000, 75, 3, 78.5, 903.5},             // a sixth of the span is lowered to 3 s
      {10, 0.75, 0.125, 0.5, 8.75},
      {2, 0.15, 0.04, 0.055, 1.705},          // raised to 0.04 s: the frames reach past the window
  };
  for (const auto& c : cases) {
    const Windows w = windows(c.duration, 12);
    EXPECT_NEAR(w.start, 0.05 * c.duration, 1e-9) << c.duration;
    EXPECT_NEAR(w.span, c.span, 1e-9) << c.duration;
    EXPECT_NEAR(w.step, c.step, 1e-9) << c.duration;
    EXPECT_NEAR(w.first(0), c.first0, 1e-9) << c.duration;
    EXPECT_NEAR(w.first(11), c.first11, 1e-9) << c.duration;
  }
}

TEST(CombineMoments, OffersTheBestFrameOfEachWindow) {
  const fs::path dir = testing::temp_dir("films");
  const fs::path film = dir / "film.mp4";
  ASSERT_TRUE(testing::make_clip(film, 320, 180, 10));
  const auto found = moments(film, 12);
  ASSERT_FALSE(found.empty());
  EXPECT_LE(found.size(), 12u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_GT(found[i].score, 0);
    EXPECT_LT(found[i].at_ms, 10'000u);
    if (i > 0) {
      EXPECT_GT(found[i].at_ms, found[i - 1].at_ms) << "window order";
    }
  }
  EXPECT_EQ(json::compact(json::Ordered(Moment{1500, 2.5})), R"({"at_ms":1500,"score":2.5})");

  // The picture stops half way: the six windows before its end keep their
  // moments, also the two that share an ffmpeg run with windows past it.
  const fs::path half = dir / "half.mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=5", "-f", "lavfi",
                                   "-i", "sine=duration=10", "-g", "5", "-pix_fmt", "yuv420p", half.string()}));
  const auto halves = moments(half, 12);
  ASSERT_EQ(halves.size(), 6u);
  EXPECT_GT(halves[5].at_ms, 4'250u);
  EXPECT_LT(halves[5].at_ms, 5'000u);

  const fs::path black = dir / "black.mp4";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "color=black:size=320x180:rate=10:duration=3", black.string()}));
  EXPECT_EQ(error_text([&] { moments(black, 12); }), "No clear picture was found in this film.");
  EXPECT_EQ(error_text([&] { moments(film, 0); }), "No clear picture was found in this film.");
}

TEST(CombineMoments, TakesWhateverFfmpegWroteAndTheLaterOfEqualFrames) {
  const fs::path film = testing::temp_dir("films") / "film.mp4";
  ASSERT_TRUE(testing::make_clip(film, 160, 90, 10));
  // Six equal frames for each window (input) of a run, and a partial frame
  // after them, from an ffmpeg that then fails.
  std::string frame;
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 160; ++x) frame += greys({static_cast<unsigned char>(x % 2 ? 53 : 17)});
  const fs::path bin = testing::temp_dir("bin");
  std::string six;
  for (int i = 0; i < 6; ++i) six += frame;
  testing::write_file(bin / "frames.rgb", six);
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  fakes::write_program(bin, "ffmpeg",
                       "for a in \"$@\"; do [ \"$a\" = -i ] && cat '" + (bin / "frames.rgb").string() +
                           "'; done; printf partial; exit 1");
  const auto found = moments(film, 12);
  ASSERT_EQ(found.size(), 12u);
  EXPECT_EQ(found[0].at_ms, 1125u) << "window 0 of a 10 s film: 0.5 s and five steps of 0.125 s";
  EXPECT_EQ(found[5].at_ms, 4875u) << "window 5, the second of its run: 0.75 s further per window";
  EXPECT_EQ(found[11].at_ms, 9375u);
}

}  // namespace
}  // namespace varnelle::combine
