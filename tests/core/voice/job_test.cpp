/*
 * Follows a voice job from a subtitle file to its saved record: settings() completes the cast and
 * hashes the subtitles, and job() turns the result into a new job or resumes the saved one. Around
 * that path, quote() prices the cues still to be voiced, set_texts() edits the subtitles, and
 * keep() stores the current cues as the state that changed() compares with. The tests work on real
 * files in temporary folders, because resuming and change detection both depend on what is on
 * disk.
 */
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/voice/job.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::voice::job_test {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

// Two labelled cues and one without a label. The text ends in a single newline, so tests that
// append a fourth cue start with another one to form the blank line between cues.
constexpr const char* kCues =
    "1\n00:00:01,000 --> 00:00:02,000\n[S1] one\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\n[S2] two\n\n"
    "3\n00:00:05,000 --> 00:00:06,000\nthree\n";

// A film folder with one subtitle file, and a film.json on request. dir must stay declared before
// srt, since members are initialised in that order and srt is built from dir.
struct Film {
  fs::path dir = testing::temp_dir("film");
  fs::path srt = dir / "film.km.srt";
  explicit Film(const std::string& text = kCues, bool manifest = false) {
    testing::write_text(srt, text);
    if (manifest) testing::write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  }
};

TEST(VoiceJob, SettingsCompleteTheCastAndHashTheSubtitles) {
  Film film;
  const Settings s = settings(film.srt, Draft{}, VoiceChoice::kiri(), 90000);
  EXPECT_EQ(s.out, film.dir / "film.km.wav");
  EXPECT_EQ(s.srt_hash, digest::sha256_hex(kCues));
  EXPECT_EQ(s.duration_ms, 90000u);
  EXPECT_EQ(s.engine, VoiceChoice::kiri());
  // Two speakers are named and cue 3 has no label, yet the empty draft ends up with three cast
  // entries.
  EXPECT_EQ(s.draft.cast.size(), 3u);
  EXPECT_EQ(s.draft.cast.at("S2").voice, "Maly");
  EXPECT_EQ(error_text([&] { settings(film.dir / "none.srt", Draft{}, VoiceChoice::kiri(), {}); }),
            "No such file or directory (os error 2)");
}

TEST(VoiceJob, SettingsAsAJobValue) {
  Settings s;
  s.draft.max_speed = 1.15f;
  s.engine = VoiceChoice::azure("southeastasia");
  s.out = "/films/A/film.km.wav";
  s.srt_hash = "abc";
  json::Value j;
  to_json(j, s);
  // 1.15f has no exact binary form, so widening it to a double shows 1.149999976158142. An unset
  // duration is written as null.
  EXPECT_EQ(json::compact(j),
            R"({"cast":{},"clips":false,"duration_ms":null,"engine":{"kind":"azure","region":"southeastasia"},)"
            R"("fixes":{},"max_speed":1.149999976158142,"out":"/films/A/film.km.wav","overrun":"flag",)"
            R"("per_speaker":true,"srt_hash":"abc"})");
  // As a job file holds it, then read back.
  EXPECT_EQ(json::read<Settings>(json::compact(j)), s);

  // "ok" stands for no exception. Draft fields may be left out and unknown keys are ignored, but
  // engine, out and srt_hash have no default to fall back on in these cases.
  struct Case { const char* text; std::string outcome; };
  const Case cases[] = {
      {R"({"engine":{"kind":"fixture"},"out":"/a.wav","srt_hash":"h","other":1})", "ok"},
      {R"({"engine":{"kind":"fixture"},"out":"/a.wav"})", "could not read JSON: missing field `srt_hash` at line 1 column 44"},
      {R"({"out":"/a.wav","srt_hash":"h"})", "could not read JSON: missing field `engine` at line 1 column 31"},
      {R"({"engine":{"kind":"fixture"},"out":"/a.wav","srt_hash":"h","max_speed":1,"max_speed":2})",
       "could not read JSON: duplicate field `max_speed` at line 1 column 84"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text([&] { json::read<Settings>(c.text); }), c.outcome == "ok" ? "no error" : c.outcome) << c.text;

  s.out = "/films/\xff/film.km.wav";
  EXPECT_EQ(error_text([&] { to_json(j, s); }), "could not read JSON: path contains invalid UTF-8 characters");
}

// Marks the saved job so a resume can be told from a new job.
void mark(jobs::Job job) {
  // Paused is a state that job() picks up again, so the note survives a resume and is empty in a
  // job made anew.
  job.state = jobs::JobState::Paused;
  job.note = "marked";
  job.save();
}

TEST(VoiceJob, OneIdPerTrackAndANewJobForEveryChange) {
  Film film;
  const Settings first = settings(film.srt, Draft{}, VoiceChoice::fixture(), {});
  const jobs::Job job1 = job(film.srt, first);
  // The id comes from the track's path alone, so changed settings replace the job under the same
  // id instead of adding a second one.
  EXPECT_EQ(job1.id, "voice-" + digest::sha256_hex((film.dir / "film.km.wav").string()).substr(0, 12));
  EXPECT_EQ(job1.dir, film.dir);
  EXPECT_EQ(job1.tool, Tool::Voice);
  // Three cues give four parts, and the four cues further down give five.
  EXPECT_EQ(job1.parts_total, 4u);
  EXPECT_EQ(job1.inputs, (std::vector<fs::path>{film.srt}));
  EXPECT_TRUE(fs::exists(jobs::Job::path(film.dir, job1.id)));

  mark(job1);
  EXPECT_EQ(job(film.srt, first).note, "marked");  // unchanged: resumed

  Settings faster = first;
  // at() finds S1 because settings() has already completed the cast from an empty draft.
  faster.draft.cast.at("S1").pace = 1.1f;
  const jobs::Job job2 = job(film.srt, faster);
  EXPECT_EQ(job2.id, job1.id);
  EXPECT_EQ(job2.note, "");  // a new job replaced it
  EXPECT_EQ(job2.state, jobs::JobState::Queued);

  mark(job2);
  testing::write_text(film.srt, std::string(kCues) + "\n4\n00:00:07,000 --> 00:00:08,000\nfour\n");
  // The hash is taken inside settings(), so it has to be called again after the file changes;
  // reusing the earlier value would carry the old hash.
  const jobs::Job job3 = job(film.srt, settings(film.srt, faster.draft, VoiceChoice::fixture(), {}));
  EXPECT_EQ(job3.note, "");  // an edited subtitle file: a new hash, a new job
  EXPECT_EQ(job3.parts_total, 5u);

  jobs::Job done = job3;
  done.state = jobs::JobState::Done;
  done.note = "Finished";
  done.save();
  // The settings equal those of the finished job, which leaves its Done state as the only reason
  // for a new one.
  const Settings same = settings(film.srt, faster.draft, VoiceChoice::fixture(), {});
  EXPECT_EQ(job(film.srt, same).state, jobs::JobState::Queued);  // a done job is never resumed
}

// Settings are compared after a trip through the job file, where floats are stored as doubles.
// Narrowing 1.149999976158142 gives exactly 1.15f again; if it did not, every reopened job would
// look changed and start over.
TEST(VoiceJob, AJobValueWithWidenedFloatsResumes) {
  Film film;
  Draft draft;
  draft.max_speed = 1.15f;
  const Settings s = settings(film.srt, draft, VoiceChoice::kiri(), {});
  mark(job(film.srt, s));
  // This second job() call must itself resume, or it would overwrite the marked job and the last
  // check would fail.
  const jobs::Job saved = jobs::Job::load(jobs::Job::path(film.dir, job(film.srt, s).id));
  EXPECT_NE(saved.pretty().find("\"max_speed\": 1.149999976158142"), std::string::npos);
  json::Document doc{json::Value(saved.settings)};
  EXPECT_EQ(doc.reader().as<Settings>(), s);
  EXPECT_EQ(doc.reader().as<Settings>().draft.max_speed, 1.15f);
  EXPECT_EQ(job(film.srt, s).note, "marked");
}

TEST(VoiceJob, SubtitlesWithoutCuesMakeNoJob) {
  Film film("nothing to say\n");
  const Settings s = settings(film.srt, Draft{}, VoiceChoice::fixture(), {});
  EXPECT_EQ(error_text([&] { job(film.srt, s); }), film.srt.string() + " has no cues to voice.");
  // The refusal comes before anything is saved, so not even the jobs folder appears.
  EXPECT_FALSE(fs::exists(film.dir / ".work" / "jobs"));
}

TEST(VoiceJob, QuoteCountsWhatIsLeftToVoice) {
  auto view_of = [](std::vector<State> states) {
    View view;
    for (State state : states) {
      CueView cue;
      cue.state = state;
      // Large enough that a few cues give a price that is easy to check.
      cue.chars = 250'000;
      view.cues.push_back(cue);
    }
    return view;
  };
  varnelle::Settings app = varnelle::Settings::defaults();
  // None of these states counts as left to voice, not even the cue that is too long or the empty
  // one. With no cues left there is no estimate, even for an engine that has a price.
  const View ready = view_of({State::Ready, State::IntoGap, State::TooLong, State::Cut, State::Empty});
  const Quote none = quote(ready, VoiceChoice::azure("x"), app);
  EXPECT_EQ(none.cues, 0u);
  EXPECT_EQ(none.chars, 0u);
  EXPECT_EQ(none.estimate, std::nullopt);
  json::Ordered j;
  to_json(j, none);
  EXPECT_EQ(json::compact(j), R"({"cues":0,"chars":0,"engine":"Azure neural voices · cloud","estimate":null})");

  // Waiting and failed cues count and the ready one does not: 3 x 250,000 = 750,000 characters.
  const View left = view_of({State::Waiting, State::Ready, State::Waiting, State::Failed});
  const Quote azure = quote(left, VoiceChoice::azure("x"), app);
  EXPECT_EQ(azure.cues, 3u);
  EXPECT_EQ(azure.chars, 750'000u);
  ASSERT_TRUE(azure.estimate);
  // The quantity is in millions of characters, so 0.75 at 15 dollars comes to 11.25. That is above
  // the default limit but below the 20 set next, which flips under_dont_ask.
  EXPECT_DOUBLE_EQ(azure.estimate->quantity, 0.75);
  EXPECT_DOUBLE_EQ(azure.estimate->usd, 0.75 * 15.0);
  EXPECT_FALSE(azure.estimate->under_dont_ask);
  app.dont_ask_under_usd = 20;
  EXPECT_TRUE(quote(left, VoiceChoice::azure("x"), app).estimate->under_dont_ask);

  const Quote tones = quote(left, VoiceChoice::fixture(), app);
  EXPECT_EQ(tones.cues, 3u);
  EXPECT_EQ(tones.engine, "Test tones \u00B7 nothing sent");
  EXPECT_EQ(tones.estimate, std::nullopt);
  EXPECT_EQ(quote(left, VoiceChoice::voxcpm(), app).estimate, std::nullopt);
}

TEST(VoiceJob, SetTextsCleansAndWritesOnlyARealChange) {
  Film film(kCues, true);
  // Each line is trimmed and blank lines are dropped, so " a \n\n b " becomes "a\nb" and cue 2
  // ends up empty. Number 9 matches no cue and is passed over without an error.
  set_texts(film.srt, {{1, " a \n\n b "}, {2, "  \r\n \n"}, {3, "x\r\ny\r\n"}, {9, "no such cue"}});
  const auto cues = read_cues(film.srt);
  EXPECT_EQ(cues[0].text, "a\nb");
  // The new text carries no [S1] label, yet the cue keeps its speaker.
  EXPECT_EQ(cues[0].speaker, 1);
  EXPECT_EQ(cues[1].text, "");
  EXPECT_EQ(cues[2].text, "x\ny");
  EXPECT_FALSE(fs::exists(film.dir / ".work" / "history"));  // no history copy from the Voice screen
  const auto film_json = manifest::Film::open(film.dir);
  const auto& record = film_json.manifest.files.at("film.km.srt");
  EXPECT_EQ(record.tool, Tool::Voice);
  EXPECT_GT(record.made_at, 0u);

  // The same texts again, or none: nothing is written, film.json included.
  const std::string srt_before = testing::read_text(film.srt);
  // Unreadable on purpose: the calls below would fail or rewrite it if they touched film.json.
  // Their texts differ from the stored ones only in spaces that cleaning removes.
  testing::write_text(film.dir / "film.json", "{ not even json");
  set_texts(film.srt, {{1, "a\n b"}, {3, "x\ny "}});
  set_texts(film.srt, {});
  EXPECT_EQ(testing::read_text(film.srt), srt_before);
  EXPECT_EQ(testing::read_text(film.dir / "film.json"), "{ not even json");

  // A damaged film.json is reported, yet the texts are kept.
  EXPECT_NE(error_text([&] { set_texts(film.srt, {{1, "new"}}); }), "no error");
  // The subtitle file is written before the change is recorded in film.json, so the error does not
  // undo the edit.
  EXPECT_EQ(read_cues(film.srt)[0].text, "new");

  Film bare;  // no film.json: only the subtitle file changes
  set_texts(bare.srt, {{2, "deux"}});
  EXPECT_EQ(read_cues(bare.srt)[1].text, "deux");
  EXPECT_FALSE(fs::exists(bare.dir / "film.json"));
}

TEST(VoiceJob, KeepTakesTheCurrentCues) {
  Film film(kCues, true);
  const fs::path track = film.dir / "film.km.wav";
  // Records the track against the three-cue file; the cue added next makes that recorded hash out
  // of date.
  manifest::Film::open(film.dir).record("film.km.wav", Tool::Voice, json::Value(), {"film.km.srt"});
  testing::write_text(film.srt, std::string(kCues) + "\n4\n00:00:07,000 --> 00:00:08,000\nfour\n");
  EXPECT_EQ(changed(film.srt, read_cues(film.srt)), std::vector<std::uint32_t>{});  // never voiced

  keep(film.srt);
  EXPECT_TRUE(changed(film.srt, read_cues(film.srt)).empty());
  EXPECT_TRUE(fs::exists(work(track, "cues")));
  // keep() also brings the recorded input hash up to the current subtitle bytes, so the track no
  // longer counts as made from older ones.
  EXPECT_EQ(manifest::Film::open(film.dir).manifest.files.at("film.km.wav").inputs.at("film.km.srt"),
            manifest::hash_bytes(film.srt));

  testing::write_text(film.srt, "1\n00:00:01,000 --> 00:00:02,000\nedited\n");
  // Cues 2 to 4 are gone from the file, but only cue 1, which is still there with new text, is
  // listed.
  EXPECT_EQ(changed(film.srt, read_cues(film.srt)), std::vector<std::uint32_t>{1});

  Film bare;  // without film.json only the snapshot is written
  keep(bare.srt);
  EXPECT_TRUE(fs::exists(work(bare.dir / "film.km.wav", "cues")));
}

}  // namespace
}  // namespace varnelle::voice::job_test
