/*
 * Makes short sounds and films with ffmpeg and checks the loudness strip that levels() returns for
 * them: one whole dB value per 100 ms, held between -60 and 0. The strip is cached as JSON in
 * .work/levels beside the film, under a key made from the file's size and modification time. To
 * tell a cached answer from a computed one, a test takes ffmpeg away, so that computing afresh
 * shows up as an error.
 */
#include "core/combine/levels.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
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

// Mono 16-bit sound at 8000 Hz from an expression of t, so no resampling blurs it.
fs::path sound(const fs::path& dir, const std::string& name, const std::string& expr, double seconds) {
  const fs::path file = dir / name;
  EXPECT_TRUE(testing::make_media({"-f", "lavfi", "-i",
                                   "aevalsrc=" + expr + ":s=8000:d=" + std::to_string(seconds), "-c:a", "pcm_s16le",
                                   file.string()}));
  return file;
}

TEST(CombineLevels, OneLevelPerTenthOfASecond) {
  const fs::path dir = testing::temp_dir("film");
  struct Case { const char* name; fs::path file; std::size_t count; int level; };
  // The tone shows that the level is an average and not a peak: a sine of amplitude 0.1 has an RMS
  // of 0.0707, and 20*log10(0.0707) is -23.0, while its peak would give -20.
  const Case cases[] = {
      {"full-scale square", sound(dir, "square.wav", "if(lt(mod(t*100\\,1)\\,0.5)\\,1\\,-1)", 1), 10, 0},
      {"digital silence", sound(dir, "silence.wav", "0", 1), 10, -60},
      {"a last window of 50 ms counts", sound(dir, "tone.wav", "0.1*sin(2*PI*400*t)", 1.05), 11, -23},
  };
  for (const auto& c : cases) {
    const Levels strip = levels(c.file);
    EXPECT_EQ(strip.step_ms, 100u) << c.name;
    ASSERT_EQ(strip.db.size(), c.count) << c.name;
    for (std::int8_t db : strip.db) EXPECT_EQ(db, c.level) << c.name;
  }
  struct Round { double db; int stored; };
  // Halves round away from zero, so -20.5 gives -21, and -120 and 0.4 are brought back to the ends
  // of the range.
  for (const Round r : {Round{-20.5, -21}, Round{-20.4, -20}, Round{-120, -60}, Round{0.4, 0}, Round{-0.2, 0}})
    EXPECT_EQ(strip_db(r.db), r.stored) << r.db;

  const fs::path silent_film = dir / "picture only.mp4";
  ASSERT_TRUE(testing::make_clip(silent_film, 64, 48, 1, false));
  EXPECT_EQ(json::compact(json::Ordered(levels(silent_film))), R"({"step_ms":100,"db":[]})");
  EXPECT_EQ(testing::read_file(levels_cache(silent_film)),
            "[\"" + levels_key(silent_film) + R"(",{"step_ms":100,"db":[]}])")
      << "no sound is cached like any strip";
  EXPECT_EQ(levels_cache(silent_film), dir / ".work" / "levels" / "picture only.mp4.json");

  // Falling through without a throw returns Message, so a missing file that was quietly accepted
  // would fail the check for Io.
  const auto missing = [&] {
    try {
      levels(dir / "gone.wav");
    } catch (const Error& e) {
      return e.kind();
    }
    return Error::Kind::Message;
  };
  EXPECT_EQ(missing(), Error::Kind::Io);
}

TEST(CombineLevels, ServesTheCacheWhileTheFileIsUnchanged) {
  const fs::path dir = testing::temp_dir("film");
  const fs::path file = sound(dir, "voice.wav", "0.5*sin(2*PI*300*t)", 0.3);
  const Levels first = levels(file);
  // The key opens with the size in decimal digits and then a dash: a size of four digits puts the
  // first dash at index 4.
  EXPECT_EQ(levels_key(file).find('-'), std::to_string(fs::file_size(file)).size());
  EXPECT_NE(levels_key(file).find("-Some(SystemTime { tv_sec: "), std::string::npos);

  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  ScopedEnv path("PATH", bin.string());
  EXPECT_EQ(levels(file), first) << "served with no ffmpeg to be found";

  const std::string key = levels_key(file);
  testing::write_file(levels_cache(file), "[\"" + key + R"(",{"step_ms":100,"db":[200]}])");
  EXPECT_EQ(error_text([&] { levels(file); }), "ffmpeg was not found. Install it or put it on PATH.")
      << "a value out of range is computed afresh";
  // The tone has three windows, so getting back a single -7 proves that the value came from the
  // cache.
  testing::write_file(levels_cache(file), "[\"" + key + R"(",{"step_ms":100,"db":[-7]}])");
  EXPECT_EQ(levels(file).db, std::vector<std::int8_t>{-7});

  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(error_text([&] { levels(file); }), "ffmpeg was not found. Install it or put it on PATH.")
      << "a touched file is computed afresh";
}

TEST(CombineLevels, AFolderWithoutRoomForTheCacheStillGetsItsStrip) {
  const fs::path dir = testing::temp_dir("film");
  const fs::path file = sound(dir, "voice.wav", "0.5*sin(2*PI*300*t)", 0.3);
  // A plain file of this name keeps the folder from being made, so nothing can be stored and both
  // calls have to compute the strip.
  testing::write_file(dir / ".work", "a file where the folder should be");
  EXPECT_EQ(levels(file).db.size(), 3u);
  EXPECT_EQ(levels(file).db.size(), 3u);
}

}  // namespace
}  // namespace varnelle::combine
