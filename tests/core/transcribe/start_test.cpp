// The rules a transcription start checks before its job is built, without
// the dispatcher: their order, each refusal's text, and the job settings a
// start that passes them builds.
#include "core/transcribe/start.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/addons/addons.hpp"
#include "core/library/library.hpp"
#include "core/library/manifest.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::transcribe {
namespace {
namespace fs = std::filesystem;
using engines::EngineChoice;
using fakes::ScopedEnv;
using testing::error_text;

// A film folder whose manifest names "film.mp4" (which need not exist while
// the duration is recorded) and, unless told otherwise, a minute of it.
fs::path film(bool with_source = true, bool with_duration = true) {
  const fs::path dir = testing::temp_dir("Film");
  // The request carries just the folder, so the title, source and length set here reach the check
  // through the manifest that save() writes.
  manifest::Film f{dir, {}};
  f.manifest.title = "Film";
  f.manifest.stem = "film";
  if (with_source) f.manifest.source = "film.mp4";
  if (with_duration) {
    // Without the recorded facts a priced start has to probe film.mp4, which this helper never
    // creates.
    f.manifest.facts = ffmpeg::MediaFacts{};
    f.manifest.facts->duration_s = 60;
  }
  f.save();
  return dir;
}

// Clears the folder before anything else, so the result does not depend on what an earlier case
// left there.
void set_addon(bool installed) {
  fs::remove_all(addons::dir());
  if (!installed) return;
  fs::create_directories(addons::dir());
  // The temporary stream closes at the end of this statement, so the empty mark file is on disk
  // when the function returns.
  std::ofstream(addons::mark()) << "";
}

// Both cue limits lie inside the accepted ranges and come through as {42, 7000}. Language,
// speakers, music removal and the confirmed amount keep the struct's own defaults until a test
// sets them.
StartTranscribe request(const fs::path& dir, std::optional<std::string> engine = std::nullopt) {
  StartTranscribe req;
  req.dir = dir;
  req.max_chars = 42;
  req.max_secs = 7;
  req.engine = std::move(engine);
  return req;
}

// The key store is built from the memory store, and members are initialised in declaration order,
// so `store` has to stay first.
struct Keys {
  keystore::MemoryStore store;
  keys::KeyStore keys{store, "test"};
};

// Many rows break several rules at once and expect the text of the earliest one, which is how the
// order is pinned. The first row lacks media and the add-on and has a bad language, yet is told
// about the media.
TEST(TranscribeStart, ChecksItsRulesInOrder) {
  // A replay left set in the environment would stand in for the named engine, and the key and cost
  // refusals below would not come.
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  const fs::path with_media = film();
  const fs::path no_media = film(false);
  const fs::path unmeasured = film(true, false);  // and its media file is missing: a probe would fail

  // Rows are filled by position, so the four flags read strip_music, addon, key, confirmed. Moving
  // a field silently changes what the rows mean.
  struct Case {
    const char* name;
    fs::path dir;
    std::optional<std::string> engine;
    bool strip_music = false, addon = false, key = false, confirmed = false;
    std::optional<std::string> language;
    std::string error;
  };
  const std::string confirm = "Confirm the estimated cost before starting.";
  const std::string install = "Install the offline add-on in Settings first.";
  // Engine names match by exact case: "AssemblyAI" falls back to Scribe and asks for its key,
  // while "assemblyai" asks for AssemblyAI's. The language check ignores case, as "KM" is refused
  // for the name film.km.srt.
  const Case cases[] = {
      {"no media comes first", no_media, "whisperx", true, false, false, false, "../x",
       "This film has no video or audio file."},
      {"WhisperX needs the add-on", with_media, "whisperx", false, false, false, false, std::nullopt, install},
      {"music removal needs it before the key", with_media, std::nullopt, true, false, false, false, std::nullopt,
       install},
      {"then the key", with_media, "scribe", false, false, false, false, "../x", "Add your key for Scribe v2 first."},
      {"an unknown engine is Scribe", with_media, "AssemblyAI", false, false, false, false, std::nullopt,
       "Add your key for Scribe v2 first."},
      {"AssemblyAI's key", with_media, "assemblyai", false, false, false, false, std::nullopt,
       "Add your key for AssemblyAI first."},
      {"Gemini's key", with_media, "gemini", false, false, false, false, std::nullopt,
       "Add your key for Gemini 3.5 Transcribe first."},
      {"the key before measuring", unmeasured, "gemini", false, false, false, false, std::nullopt,
       "Add your key for Gemini 3.5 Transcribe first."},
      {"then the cost gate, before the language", with_media, std::nullopt, false, false, true, false, "../x",
       confirm},
      {"then the language", with_media, std::nullopt, false, false, true, true, "../../x",
       "The language \"../../x\" cannot be part of a file name. Choose a language code such as en or zh."},
      {"never the Khmer subtitles' name", with_media, "assemblyai", false, false, true, true, "KM",
       "A transcript in KM would be named film.km.srt, which holds the film's Khmer subtitles. Choose the language "
       "spoken in the film."},
      {"a confirmed paid run passes", with_media, "assemblyai", false, false, true, true, "fr", "no error"},
      {"WhisperX needs neither key nor confirmation", with_media, "whisperx", true, true, false, false, "en",
       "no error"},
  };
  for (const auto& c : cases) {
    // The add-on folder is shared by all rows, so it is set for each one, also when the row wants
    // it absent.
    set_addon(c.addon);
    // A new store for each row keeps one row's key from satisfying the next.
    Keys k;
    if (c.key) {
      // The id comes from the row's engine text, so a missing engine stores Scribe's key. A row
      // that asks for a key with an engine that has none stops at the assertion instead of reading
      // an empty optional.
      const auto id = EngineChoice::from_text(c.engine).key_id();
      ASSERT_TRUE(id) << c.name;
      k.keys.set(*id, "k");
    }
    StartTranscribe req = request(c.dir, c.engine);
    req.strip_music = c.strip_music;
    req.language = c.language;
    if (c.confirmed) req.confirmed_usd = 0.01;
    // A call that throws nothing yields "no error", so refusals and passing rows share one
    // comparison.
    EXPECT_EQ(error_text([&] { check_start(varnelle::Settings::defaults(), k.keys, req); }), c.error) << c.name;
  }
  // Looked at after the loop, so it covers the passing rows as well as the refused ones that used
  // this folder.
  EXPECT_FALSE(fs::exists(with_media / ".work")) << "the rules write nothing";
}

TEST(TranscribeStart, TheCostGateFollowsTheNoAskLimitAndMeasuresAnUnrecordedFilm) {
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  Keys k;
  // The requests below name no engine, which means Scribe, and its key is the ElevenLabs one.
  k.keys.set(keys::KeyId::ElevenLabs, "k");
  varnelle::Settings cheap = varnelle::Settings::defaults();
  cheap.dont_ask_under_usd = 1;  // a minute of Scribe costs well under a dollar
  // Nothing is confirmed here, so the limit alone lets the start through.
  EXPECT_EQ(error_text([&] { check_start(cheap, k.keys, request(film())); }), "no error");
  // No recorded duration: the film is measured, and here its file is missing.
  EXPECT_NE(error_text([&] { check_start(cheap, k.keys, request(film(true, false))); }), "no error");

  // The test replay is free whatever engine the request names.
  ScopedEnv replay("VARNELLE_TRANSCRIBE_FIXTURE", "/tmp/reply.json");
  // An empty key store and the default limit: getting a plan back at all shows that the replay
  // skips both the key rule and the cost gate.
  Keys none;
  const Planned planned = check_start(varnelle::Settings::defaults(), none.keys, request(film(), "gemini"));
  EXPECT_EQ(planned.settings.engine, EngineChoice::fixture("/tmp/reply.json"));
}

TEST(TranscribeStart, BuildsTheJobSettingsWithTheCueLimitsClamped) {
  ScopedEnv replay("VARNELLE_TRANSCRIBE_FIXTURE", "/tmp/reply.json");
  const fs::path dir = film();
  Keys k;
  struct Case { std::uint64_t chars; double secs; std::uint64_t max_chars, max_ms; };
  // Characters are held to 10 through 500 and seconds to 1 through 30, then turned into
  // milliseconds: 45 s becomes 30 s, so 30000, and 2.5 s becomes 2500. NaN compares false with
  // everything and has no defined conversion to an integer, so it has its own row and must end at
  // the lower bound, 1000.
  const Case cases[] = {{5, 0.5, 10, 1000},
                        {900, 45, 500, 30000},
                        {42, 2.5, 42, 2500},
                        {42, std::numeric_limits<double>::quiet_NaN(), 42, 1000}};
  for (const auto& c : cases) {
    StartTranscribe req = request(dir);
    req.max_chars = c.chars;
    req.max_secs = c.secs;
    EXPECT_EQ(check_start(varnelle::Settings::defaults(), k.keys, req).settings.rules,
              (cues::CueRules{c.max_chars, c.max_ms}))
        << c.chars << " " << c.secs;
  }

  StartTranscribe req = request(dir);
  req.language = "zh";
  req.speakers = 2;
  const Planned planned = check_start(varnelle::Settings::defaults(), k.keys, req);
  EXPECT_EQ(planned.media, dir / "film.mp4");
  // The output is the folder joined with the manifest's stem, with no language or extension in it;
  // the language "zh" travels as its own setting.
  EXPECT_EQ(planned.settings,
            (Settings{EngineChoice::fixture("/tmp/reply.json"), "zh", 2, false, {42, 7000},
                      {Out::Kind::Stem, dir / "film"}}));
}

// quote() takes no key store, and the add-on is removed first, so neither can play a part in the
// answer.
TEST(TranscribeQuote, PricesTheRunWithoutCheckingKeysOrTheAddon) {
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  set_addon(false);
  const fs::path dir = film();
  const Quote paid = quote(varnelle::Settings::defaults(), dir, "assemblyai");
  EXPECT_EQ(paid.file, "film.mp4");
  EXPECT_EQ(paid.duration_s, 60);
  // No film.mp4 exists in this folder, so the size is worked out from the recorded minute and not
  // read from disk.
  EXPECT_EQ(paid.upload_bytes, 1920044u);
  EXPECT_EQ(paid.engine, "AssemblyAI \u00B7 cloud");
  ASSERT_TRUE(paid.estimate);
  EXPECT_EQ(paid.estimate->rate.engine, "assemblyai");
  // WhisperX has no price, and the quote says so with an absent estimate, not with a zero one.
  EXPECT_FALSE(quote(varnelle::Settings::defaults(), dir, "whisperx").estimate);
  EXPECT_EQ(error_text([&] { quote(varnelle::Settings::defaults(), film(false), std::nullopt); }),
            "This film has no video or audio file.");
}

// A length the quote cannot know, or one its file no longer has, is never
// taken as under the no-ask limit: the file is measured again, and a length
// nobody can read always asks, saying why.
TEST(TranscribeQuote, NeverPricesOnALengthThatIsUnknownOrNoLongerTheFiles) {
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  set_addon(false);
  const fs::path media = testing::temp_dir("media"), library = testing::temp_dir("lib");
  auto tone = [&](const std::string& name, int seconds, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds), "-c:a", "libopus"};
    // ffmpeg applies options to the output that follows them, so the extras must go in before the
    // path.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((media / name).string());
    // An ASSERT would not compile here, because it returns without a value and this lambda returns
    // a path.
    EXPECT_TRUE(testing::make_media(args)) << name;
    return media / name;
  };
  // Four seconds of AssemblyAI is under the limit; six are not.
  varnelle::Settings settings = varnelle::Settings::defaults();
  // The rate is per hour, so this limit is the price of five seconds: the 2-second tone falls
  // under it and the 6-second ones do not.
  settings.dont_ask_under_usd = cost::rate(settings, "assemblyai")->usd * 5 / 3600;
  Keys k;
  k.keys.set(keys::KeyId::AssemblyAi, "k");
  StartTranscribe unconfirmed = request({}, "assemblyai");

  // Written as a stream: the header holds no length.
  const manifest::Film stream = manifest::create_film(library, tone("stream.mkv", 2, {"-f", "matroska", "-live", "1"}));
  // Replaced since its import by a longer cut of the same name.
  const manifest::Film replaced = manifest::create_film(library, tone("replaced.mkv", 2));
  // copy_file refuses an existing target by default, so the imported file has to go first. The
  // manifest still records about 2 seconds while the new file lasts 6.
  fs::remove(replaced.path(*replaced.manifest.source));
  fs::copy_file(tone("longer.mkv", 6), replaced.path(*replaced.manifest.source));
  // Rewritten in place after its import, to the same size: the change time tells.
  const manifest::Film rewritten = manifest::create_film(library, tone("rewritten.mkv", 6));
  // The file keeps its 6 seconds and just the record is changed to 2. Trusting that record would
  // price the film under the limit and start it unasked.
  manifest::Film::update(rewritten.dir, [](manifest::Film& f) { f.manifest.facts->duration_s = 2; });
  const fs::path later = rewritten.path(*rewritten.manifest.source);
  // The array holds the access time and then the modification time. Both are put 5 seconds past
  // the manifest's creation time, so whole-second rounding cannot make the file look as old as its
  // import.
  const struct timeval times[2] = {{static_cast<time_t>(rewritten.manifest.created_at + 5), 0},
                                   {static_cast<time_t>(rewritten.manifest.created_at + 5), 0}};
  ASSERT_EQ(::utimes(later.c_str(), times), 0);
  // As imported: its recorded length stands.
  const manifest::Film same = manifest::create_film(library, tone("same.mkv", 2));

  struct Case {
    const manifest::Film& film;
    double seconds;
    bool under;
    std::string start;
  };
  const std::string confirm = "Confirm the estimated cost before starting.";
  const Case cases[] = {
      {stream, 0, false,
       "The length of stream.mkv cannot be read, so the cost cannot be worked out beforehand. Confirm before "
       "starting."},
      {replaced, 6, false, confirm},
      {rewritten, 6, false, confirm},
      {same, 2, true, "no error"},
  };
  for (const auto& c : cases) {
    const std::string name = *c.film.manifest.source;
    const Quote q = quote(settings, c.film.dir, "assemblyai");
    // The length of an encoded tone need not be a whole number of seconds, hence the tolerance.
    EXPECT_NEAR(q.duration_s, c.seconds, 0.1) << name;
    ASSERT_TRUE(q.estimate) << name;
    // For stream.mkv the length is 0, and a price worked out from that would be under any positive
    // limit; the flag must be false all the same.
    EXPECT_EQ(q.estimate->under_dont_ask, c.under) << name;
    unconfirmed.dir = c.film.dir;
    EXPECT_EQ(error_text([&] { check_start(settings, k.keys, unconfirmed); }), c.start) << name;
    StartTranscribe confirmed = unconfirmed;
    // Zero is enough, so it is the presence of an amount that opens the gate, not its size. That
    // lets the film of unreadable length start too.
    confirmed.confirmed_usd = 0;
    EXPECT_EQ(error_text([&] { check_start(settings, k.keys, confirmed); }), "no error") << name;
  }
}

}  // namespace
}  // namespace varnelle::transcribe
