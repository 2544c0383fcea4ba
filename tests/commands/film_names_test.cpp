// Films imported before the import kept the steps' names free, whose source
// holds the name of a step's output: every start that would write over the
// source refuses, and the full dub never takes the source for a finished step.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.hpp"
#include "core/chain/pending.hpp"
#include "core/chain/prepare.hpp"
#include "core/library/manifest.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/render_settings.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::film_names_test {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

constexpr const char* kCue = "1\n00:00:01,000 --> 00:00:02,000\n[S1] a\n";

// A film of the stem "film" whose source is `source`, with a transcript,
// Khmer subtitles and a voice track put there by hand.
fs::path film_with_source(const std::string& source) {
  const fs::path dir = testing::temp_dir("Film");
  write_text(dir / "film.en.srt", kCue);
  write_text(dir / "film.km.srt", kCue);
  write_text(dir / "film.km.wav", "RIFF");
  write_text(dir / source, "the film itself");
  manifest::Film film{dir, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  film.manifest.source = source;
  film.record(source, Tool::Imported, nullptr, {});
  return dir;
}

// The step the full dub would run next and what preparing it says.
std::string full_dub(const fs::path& dir) {
  const manifest::Film film = manifest::Film::open(dir);
  const std::optional<chain::Step> step = chain::pending(film);
  if (!step) return "nothing left to do";
  const chain::Engines engines{engines::EngineChoice::fixture("/r"), translator::TranslatorChoice::fixture("/k"),
                               voice::VoiceChoice::fixture()};
  return std::string(chain::step_name(*step)) + ": " +
         testing::error_text([&] { chain::prepare(film, *step, engines, Settings::defaults()); });
}

std::string refusal(const std::string& what, const std::string& source) {
  return what + " would be written over " + source +
         ", the film's own video or audio. Import that file again: the new film's copy gets a name of its own.";
}

TEST(FilmNames, NoStepWritesOverASourceNamedAsItsOutput) {
  testing::Studio studio;
  fakes::ScopedEnv tones("VARNELLE_VOICE_FIXTURE", "1");
  const auto render = [&](const fs::path& dir, const char* out, bool sample) {
    json::Value s = testing::render_settings(dir / *manifest::Film::open(dir).manifest.source, dir / "film.km.wav",
                                             dir / out);
    if (sample) s["sample_from"] = 0;
    return studio.error("start_combine", {{"settings", s}});
  };
  const auto voice = [&](const fs::path& dir) {
    return studio.error("start_voice", {{"req", {{"dir", dir.string()}, {"draft", {{"per_speaker", true}}}}}});
  };

  struct Case {
    const char* name;
    std::string source;
    std::function<std::string(const fs::path&)> attempt;
    std::string error;
  };
  const Case cases[] = {
      {"the export", "film.km.mp4", [&](const fs::path& d) { return render(d, "film.km.mp4", false); },
       refusal("The export", "film.km.mp4")},
      {"the sample", "film.km.sample.mp4", [&](const fs::path& d) { return render(d, "film.km.sample.mp4", true); },
       refusal("The 2-minute sample", "film.km.sample.mp4")},
      {"the voice track", "film.km.wav", voice, refusal("The voice track", "film.km.wav")},
      {"a speaker's track, named in another case", "film.km.s1.wav", voice,
       refusal("The voice track", "film.km.s1.wav")},
      {"the full dub's render", "film.km.mp4", full_dub, "combine: " + refusal("The export", "film.km.mp4")},
      {"the full dub's voicing", "film.km.wav", full_dub, "voice: " + refusal("The voice track", "film.km.wav")},
  };
  for (const auto& c : cases) {
    const fs::path dir = film_with_source(c.source);
    EXPECT_EQ(c.attempt(dir), c.error) << c.name;
    EXPECT_EQ(read_bytes(dir / c.source), "the film itself") << c.name;
    EXPECT_FALSE(fs::exists(dir / ".work" / "jobs")) << c.name << ": a refused start makes no job";
  }
  EXPECT_TRUE(studio.running.jobs().empty());
}

}  // namespace
}  // namespace varnelle::commands::film_names_test
