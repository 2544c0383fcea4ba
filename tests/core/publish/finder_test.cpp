// The episode finder on real folders, and the accent colour of pictures that
// ffmpeg makes and reads (24 × 36, so its scale keeps every pixel).
#include "core/publish/finder.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/combine/episodes.hpp"
#include "fakes/fake_program.hpp"
#include "support/disk_calls.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::publish {
namespace {
namespace fs = std::filesystem;
using testing::error_text;
using testing::write_text;

// Gives the episodes as paths relative to `dir` in the order the finder reports them, so a
// comparison checks the order as well as the set. A file in the cutter's folder keeps its
// "episodes/" prefix.
std::vector<std::string> names(const Found& found, const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& p : found.episodes) out.push_back(fs::relative(p, dir).string());
  return out;
}

TEST(PublishFound, EpisodesAndBanner) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> episodes;
    std::string banner;
  };
  // The name "film" passed below ties the banner to its film but not the episodes: "Z ep-01.mp4"
  // is found, while "other.banner.jpg" is not. Names are compared as bytes, so "ep-10" comes
  // before "ep-2" because '1' is less than '2'.
  const Case cases[] = {
      {"lower-case mp4 only, by name",
       {"Show ep-02.mp4", "Show ep-10.mp4", "Show ep-01.mp4", "Show ep-03.MP4", "notes.txt"},
       {"Show ep-01.mp4", "Show ep-02.mp4", "Show ep-10.mp4"}, ""},
      {"byte order, not number order", {"Show ep-2.mp4", "Show ep-10.mp4"}, {"Show ep-10.mp4", "Show ep-2.mp4"}, ""},
      {"the naming rule",
       {"Title ep-.mp4", "Title ep01.mp4", "Title-ep-01.mp4", "ep-01.mp4", "Other ep-7.mp4", "T ep-1.m4v",
        "T ep-1x.mp4"},
       {"Other ep-7.mp4", "Title ep-.mp4"}, ""},
      {"the cutter's folder after the film's own",
       {"episodes/Film ep-02.mp4", "episodes/Film ep-01.mp4", "episodes/notes.txt", "Z ep-01.mp4",
        "episodes/deeper/Film ep-03.mp4"},
       {"Z ep-01.mp4", "episodes/Film ep-01.mp4", "episodes/Film ep-02.mp4"}, ""},
      {"the render's cover before the download's thumbnail",
       {"film.thumbnail.jpg", "film.source-thumbnail.jpg"}, {}, "film.thumbnail.jpg"},
      {"the banner cover first",
       {"film.source-thumbnail.jpg", "film.banner.jpg", "film.thumbnail.jpg"}, {}, "film.banner.jpg"},
      {"another film's banner is not taken", {"other.banner.jpg"}, {}, ""},
  };
  for (const auto& c : cases) {
    const fs::path dir = testing::temp_dir("found");
    for (const auto& f : c.files) {
      fs::create_directories((dir / f).parent_path());
      write_text(dir / f, "x");
    }
    const Found found = publish::found(dir, "film");
    EXPECT_EQ(names(found, dir), c.episodes) << c.name;
    EXPECT_EQ(found.banner ? found.banner->filename().string() : "", c.banner) << c.name;
  }

  const fs::path dir = testing::temp_dir("found");
  fs::create_directories(dir / "film.banner.jpg");  // a folder is no banner
  // The result converts to JSON directly, and a missing banner is written as null, so the key
  // stays in the reply.
  json::Ordered reply = publish::found(dir, "film");
  EXPECT_EQ(reply.dump(), R"({"episodes":[],"banner":null})");
  // Offset 0 means the error begins with these words: a folder that is gone throws instead of
  // giving an empty result.
  EXPECT_EQ(error_text([&] { publish::found(dir / "gone", "film"); }).find("No such file or directory"), 0u);
}

// An episode cut the disk stopped while its episodes were moved in is
// finished by the next look: the episodes found are all of the new cut.
TEST(PublishFound, FinishesACutStoppedWhileItWasPutInPlace) {
  const fs::path dir = testing::temp_dir("film");
  const fs::path out = dir / "episodes";
  // The earlier cut has three episodes and the new one two, so a leftover "ep-03" would show that
  // two cuts were mixed.
  for (const char* name : {"Film ep-01.mp4", "Film ep-02.mp4", "Film ep-03.mp4"}) write_text(out / name, "earlier");
  const fs::path bin = testing::temp_dir("bin");
  // Points the studio at the fake ffmpeg until the test ends, so the cut below makes known files
  // without a real video.
  const fakes::ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  // Writes two episodes where its pattern (the last argument) points.
  fakes::write_program(bin, "ffmpeg",
                       "for a; do last=$a; done; cd \"$(dirname \"$last\")\" && "
                       "echo new > 'Film ep-01.mp4' && echo new > 'Film ep-02.mp4'");
  {
    testing::DiskCalls disk;
    // The move onto the second name fails, so the cut breaks off before its episodes are all in
    // place.
    disk.fail_next(testing::DiskCall::Kind::Rename, ENOSPC, (out / "Film ep-02.mp4").string());
    EXPECT_NE(error_text([&] { combine::episodes(dir / "film.mp4", 600, out, "Film"); }).find("Free some space"),
              std::string::npos);
  }
  // Looking is what completes the cut: nothing else runs between the failure and this call. The
  // third, earlier episode is gone from the result.
  EXPECT_EQ(names(publish::found(dir, "film"), dir),
            (std::vector<std::string>{"episodes/Film ep-01.mp4", "episodes/Film ep-02.mp4"}));
  // The names alone could still belong to the earlier files, so the text is read too; echo ends it
  // with a newline.
  for (const char* name : {"Film ep-01.mp4", "Film ep-02.mp4"}) EXPECT_EQ(testing::read_text(out / name), "new\n");
}

// A 24 × 36 PNG of vertical stripes, each {r, g, b} `width` pixels wide,
// stored without loss: the raw pixels are written here and ffmpeg packs them.
struct Stripe {
  unsigned char r, g, b;
  // The widths in one row have to add up to 24, as 12 + 12 or 20 + 4 do below, or the bytes would
  // not fill the frame size given to ffmpeg.
  int width;
};
fs::path stripes(const std::string& name, const std::vector<Stripe>& colours) {
  const fs::path dir = testing::temp_dir("tint");
  std::string rgb;
  // Rows go from top to bottom at three bytes a pixel: 36 × 24 × 3 = 2592 bytes, exactly one
  // frame.
  for (int y = 0; y < 36; ++y)
    for (const Stripe& s : colours)
      for (int x = 0; x < s.width; ++x) rgb += {static_cast<char>(s.r), static_cast<char>(s.g), static_cast<char>(s.b)};
  testing::write_file(dir / "pixels.rgb", rgb);
  const fs::path png = dir / (name + ".png");
  // Raw pixels carry no header, so the format and size stand before -i to describe the input.
  // ASSERT_TRUE would not compile in a function that returns a value, so the path is returned even
  // after a failure.
  EXPECT_TRUE(testing::make_media({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "24x36", "-i",
                                   (dir / "pixels.rgb").string(), "-pix_fmt", "rgb24", png.string()}))
      << name;
  return png;
}

TEST(PublishTint, DominantHueOfRealPictures) {
  struct Case { const char* name; std::vector<Stripe> colours; std::string tint; };
  // Chroma is the largest channel less the smallest: 30 - 10 = 20 is skipped and 40 - 10 = 30
  // counts. With nothing left to count, the answer is #808080. In the last case 32 × 20 and 160 ×
  // 4 both make 640, and a tie would go to red, so blue wins only because weight is not simply
  // chroma times pixels.
  const Case cases[] = {
      {"one red", {{200, 40, 40, 24}}, "#c82828"},
      {"grey", {{119, 119, 119, 24}}, "#808080"},
      {"black and white", {{0, 0, 0, 12}, {255, 255, 255, 12}}, "#808080"},
      {"a tie goes to the lower sector", {{0, 0, 255, 12}, {255, 0, 0, 12}}, "#ff0000"},
      {"chroma 20 is skipped, 30 counts", {{30, 20, 10, 20}, {40, 20, 10, 4}}, "#28140a"},
      {"more weight wins over more pixels", {{128, 96, 96, 20}, {32, 32, 192, 4}}, "#2020c0"},
  };
  for (const auto& c : cases) EXPECT_EQ(tint(stripes(c.name, c.colours)), c.tint) << c.name;
}

// (100 + 101) / 2 = 100.5 becomes 101, hex 65, and 0.5 becomes 1; rounding halves to even would
// give #640000. The strings are built with their length because a zero byte would otherwise end
// them.
TEST(PublishTint, RoundsHalvesAwayFromZero) {
  // Same chroma, same weight: the means are 100.5, 0.5 and 0.5.
  EXPECT_EQ(tint_of(std::string("\x64\x00\x00\x65\x01\x01", 6)), "#650101");
  EXPECT_EQ(tint_of(std::string("\xff\x00\x00\x01", 4)), "#ff0000");  // a byte left over is ignored
  // No pixels at all gives the same grey as a picture without colour.
  EXPECT_EQ(tint_of(""), "#808080");
}

TEST(PublishTint, WhatFfmpegCannotRead) {
  const fs::path text = testing::temp_dir("tint") / "poster.png";
  write_text(text, "not a picture at all");
  const std::string error = error_text([&] { tint(text); });
  // Searching backwards from position 0 can match only at the start, so the prefix has to open the
  // message. The next check asks for some reason after it.
  EXPECT_EQ(error.rfind("ffmpeg failed: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("ffmpeg failed: ").size());
}

}  // namespace
}  // namespace varnelle::publish
