#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "base/digest.hpp"
#include "core/jobs/job.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/khmer_file.hpp"
#include "core/translate/result.hpp"
#include "core/voice/job.hpp"
#include "support/disk_calls.hpp"
#include "core/voice/draft.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::voice {
namespace {
namespace fs = std::filesystem;

template <class T>
std::string round_trip(const std::string& text) {
  try {
    json::Ordered j;
    to_json(j, json::read<T>(text));
    return json::compact(j);
  } catch (const Error& e) {
    return e.text();
  }
}

constexpr const char* kDefault =
    R"({"cast":{},"max_speed":1.15,"overrun":"flag","fixes":{},"per_speaker":true,"clips":false})";

TEST(VoiceDraft, JsonForms) {
  struct Case { const char* in; std::string out; };
  const Case cases[] = {
      {"{}", kDefault},
      {"[]", kDefault},
      {R"([{}, 1.2, "gap"])",
       R"({"cast":{},"max_speed":1.2,"overrun":"gap","fixes":{},"per_speaker":true,"clips":false})"},
      {R"({"unknown":1,"clips":true})",
       R"({"cast":{},"max_speed":1.15,"overrun":"flag","fixes":{},"per_speaker":true,"clips":true})"},
      // Labels in byte order, numbers by value; a label given twice keeps the last.
      {R"({"cast":{"all":{"voice":"v","pitch_st":-2,"pace":1},"S2":["w",0,0.95],"S10":{"voice":"x","pitch_st":1,"pace":1.1},"S2":{"voice":"y","pitch_st":3,"pace":1.25}},
          "fixes":{"10":{"take":2},"2":{"max_speed":1.2},"3":[null,"cut",1]}})",
       R"({"cast":{"S10":{"voice":"x","pitch_st":1,"pace":1.1},"S2":{"voice":"y","pitch_st":3,"pace":1.25},)"
       R"("all":{"voice":"v","pitch_st":-2,"pace":1.0}},"max_speed":1.15,"overrun":"flag",)"
       R"("fixes":{"2":{"max_speed":1.2,"take":0},"3":{"rule":"cut","take":1},"10":{"take":2}},"per_speaker":true,"clips":false})"},
      {R"({"fixes":{"5":{"max_speed":null,"rule":null}}})",
       R"({"cast":{},"max_speed":1.15,"overrun":"flag","fixes":{"5":{"take":0}},"per_speaker":true,"clips":false})"},
      {R"({"cast":{"S1":{"voice":"v","pitch_st":0}}})", "could not read JSON: missing field `pace` at line 1 column 40"},
      {R"({"cast":{"S1":["v",0]}})",
       "could not read JSON: invalid length 2, expected struct CastEntry with 3 elements at line 1 column 21"},
      {R"({"cast":{"S1":{"voice":"v","pitch_st":200,"pace":1}}})",
       "could not read JSON: invalid value: integer `200`, expected i8 at line 1 column 41"},
      {R"({"clips":true,"clips":false})", "could not read JSON: duplicate field `clips` at line 1 column 21"},
      {R"({"fixes":{"1":{"take":1,"take":2}}})", "could not read JSON: duplicate field `take` at line 1 column 30"},
      {R"({"overrun":"Flag"})",
       "could not read JSON: unknown variant `Flag`, expected one of `flag`, `gap`, `cut` at line 1 column 17"},
      {R"({"fixes":{"x":{}}})", "could not read JSON: invalid value: string \"x\", expected a cue number at line 1 column 17"},
      {R"([{},1.15,"flag",{},true,false,0])",
       "could not read JSON: invalid length 7, expected struct Draft with 6 elements at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<Draft>(c.in), c.out) << c.in;

  Draft odd;
  odd.max_speed = std::nanf("");
  json::Ordered j;
  to_json(j, odd);
  EXPECT_TRUE(j["max_speed"].is_null());
}

TEST(VoiceDraft, SettingsValueHoldsExactFloatsInByteOrder) {
  Draft draft;
  draft.cast["S1"] = {"v", -2, 1.1f};
  draft.fixes[10] = {1.2f, Overrun::Gap, 0};
  draft.fixes[2] = {};
  json::Value j = json::Value::object();
  write_draft_fields(j, draft);
  EXPECT_EQ(json::compact(j),
            R"({"cast":{"S1":{"pace":1.100000023841858,"pitch_st":-2,"voice":"v"}},"clips":false,)"
            R"("fixes":{"10":{"max_speed":1.2000000476837158,"rule":"gap","take":0},"2":{"take":0}},)"
            R"("max_speed":1.149999976158142,"overrun":"flag","per_speaker":true})");
  json::Document doc{std::move(j)};
  Draft back;
  read_draft_fields(doc.reader(), back);
  EXPECT_EQ(back, draft);
}

TEST(VoiceDraft, FileLivesInTheWorkFolderBesideTheTrack) {
  EXPECT_EQ(work("/films/A/film.km.wav", "draft"), "/films/A/.work/voice/film.km.wav.draft.json");
  EXPECT_EQ(work("/films/A/\xff.wav", "cues"), "/films/A/.work/voice/out.wav.cues.json");

  const fs::path track = testing::temp_dir("film") / "film.km.wav";
  EXPECT_EQ(load_draft(track), std::nullopt);
  Draft draft;
  draft.cast["S1"] = {"km-KH-PisethNeural", 0, 1.0f};
  draft.clips = true;
  save_draft(track, draft);
  EXPECT_EQ(load_draft(track), draft);
  EXPECT_NE(testing::read_text(work(track, "draft")).find("\n  \"cast\": {"), std::string::npos);  // pretty
  testing::write_text(work(track, "draft"), R"({"max_speed":"fast"})");
  EXPECT_EQ(load_draft(track), std::nullopt);

  const fs::path blocked = testing::temp_dir("film");
  testing::write_text(blocked / ".work", "a file where the folder goes");
  EXPECT_THROW(save_draft(blocked / "film.km.wav", draft), Error);
}

// A draft file as this release saves it, in a folder of its own.
fs::path saved(const Draft& draft) {
  const fs::path track = testing::temp_dir("saved") / "film.km.wav";
  save_draft(track, draft);
  return work(track, "draft");
}

// A draft that the previous release saved ahead of its Khmer file, as it
// wrote it: the plan, the SHA-256 of the bytes the file was to hold, and the
// draft it replaced with the bytes that one went with.
std::string saved_ahead(const Draft& draft, std::string_view khmer, std::string_view before_khmer,
                        const std::optional<Draft>& before) {
  json::Ordered j;
  to_json(j, draft);
  j["khmer"] = digest::sha256_hex(khmer);
  json::Ordered was = json::Ordered(nullptr);
  if (before) to_json(was, *before);
  j["before"] = {{"khmer", before_khmer.empty() ? "" : digest::sha256_hex(before_khmer)}, {"draft", std::move(was)}};
  return json::pretty(j);
}

// Such a draft still counts once its Khmer file holds what it was saved
// with, and after any later change of that file, back to the earlier bytes
// included; the plan it replaced counts only where its change was cut off
// before the Khmer file. The first reading settles it into this release's
// form, so what counted then stays whatever becomes of the lines and their
// state: each bytes again, with a state that names no change.
TEST(VoiceDraft, ADraftSavedAheadByThePreviousReleaseCountsOnceItsKhmerFileWasWritten) {
  Draft before, after;
  before.max_speed = 1.2f;
  after.max_speed = 1.25f;
  struct Case {
    const char* name;
    bool saved_before;
    const char* khmer_now;
    bool put_back;  // the state names a change from the draft's bytes to the file's
    std::optional<Draft> counts;
  };
  const Case cases[] = {
      {"the Khmer file written", true, "new", false, after},
      {"cut off before the Khmer file", true, "old", false, before},
      {"cut off, no draft before", false, "old", false, std::nullopt},
      {"the Khmer file changed since by another screen", true, "other", false, after},
      {"the line put back since on another screen", true, "old", true, after},
  };
  for (const auto& c : cases) {
    const fs::path track = testing::temp_dir("film") / "film.km.wav";
    const fs::path srt = track.parent_path() / "film.km.srt";
    testing::write_text(work(track, "draft"),
                        saved_ahead(after, "new", "old", c.saved_before ? std::optional(before) : std::nullopt));
    if (c.put_back) translate::State{}.save_ahead(srt, c.khmer_now, translate::State{}, "new");
    testing::write_text(srt, c.khmer_now);
    EXPECT_EQ(load_draft(track), c.counts) << c.name;
    if (c.counts)
      EXPECT_EQ(testing::read_text(work(track, "draft")), testing::read_text(saved(*c.counts))) << c.name;
    else
      EXPECT_FALSE(fs::exists(work(track, "draft"))) << c.name;
    for (const char* khmer : {"new", "old", "other", "old"}) {
      testing::write_text(srt, khmer);
      translate::State{}.save(srt);
      EXPECT_EQ(load_draft(track), c.counts) << c.name << ", then " << khmer;
    }
  }
}

// A plan saved with a typed line whose change stopped after the Khmer file
// (the disk full at the plan's own write) counts from the state until the
// change is settled; a plan saved alone later, and a line put back later,
// find it settled, so the later plan counts and stays.
TEST(VoiceDraft, APlanSavedAfterAnUnsettledChangeCounts) {
  const fs::path dir = testing::temp_dir("film");
  const fs::path srt = dir / "film.km.srt", track = dir / "film.km.wav";
  testing::write_text(srt, "1\n00:00:01,000 --> 00:00:02,000\none\n\n");
  const std::string earlier = testing::read_text(srt);
  Draft raised, lowered;
  raised.max_speed = 1.3f;
  lowered.max_speed = 1.2f;
  {
    testing::DiskCalls disk;
    disk.fail_next(testing::DiskCall::Kind::Rename, ENOSPC, work(track, "draft").string());
    EXPECT_THROW(set_texts(srt, {{1, "typed"}}, [&](translate::KhmerFile& file) { save_draft(file, track, raised); }),
                 Error);
  }
  EXPECT_FALSE(fs::exists(work(track, "draft")));
  EXPECT_EQ(load_draft(track), raised);

  save_draft(track, lowered);
  EXPECT_EQ(load_draft(track), lowered);
  translate::save(srt, {{1, "one", false}});
  ASSERT_EQ(testing::read_text(srt), earlier);
  EXPECT_EQ(load_draft(track), lowered);
}

// Saves a job of `tool` with these settings, updated at `at`.
void save_job(const fs::path& dir, const std::string& id, Tool tool, json::Value settings, std::uint64_t at) {
  jobs::Job job;
  job.id = id;
  job.tool = tool;
  job.dir = dir;
  job.settings = std::move(settings);
  job.parts_total = 2;
  job.state = jobs::JobState::Done;
  job.created_at = job.updated_at = at;
  job.save();
}

json::Value voice_settings(float max_speed, bool with_hash) {
  json::Value s = {{"engine", {{"kind", "fixture"}}}, {"out", "/x/film.km.wav"}, {"max_speed", max_speed}};
  if (with_hash) s["srt_hash"] = "abc";
  return s;
}

TEST(VoiceDraft, ShowsTheSavedDraftElseTheNewestVoiceJobs) {
  const fs::path film = testing::temp_dir("film");
  const fs::path track = film / "film.km.wav";
  EXPECT_EQ(draft(film, track), Draft{});

  save_job(film, "voice-old", Tool::Voice, voice_settings(1.2f, true), 10);
  save_job(film, "transcribe-new", Tool::Transcribe, json::Value::object(), 30);
  EXPECT_FLOAT_EQ(draft(film, track).max_speed, 1.2f);  // other tools are passed over

  save_job(film, "voice-new", Tool::Voice, voice_settings(1.25f, false), 20);
  EXPECT_EQ(draft(film, track), Draft{});  // the newest voice job does not read: no older one is asked

  Draft saved;
  saved.per_speaker = false;
  save_draft(track, saved);
  EXPECT_EQ(draft(film, track), saved);
}

using Cast = std::map<std::string, CastEntry>;

TEST(VoiceDraft, CompleteGivesEachSpeakerADistinctVoice) {
  const VoiceChoice azure = VoiceChoice::azure("southeastasia");
  const std::string piseth = "km-KH-PisethNeural", sreymom = "km-KH-SreymomNeural";
  struct Case {
    const char* name;
    Cast cast;
    std::vector<std::string> labels;
    Speakers speakers;
    VoiceChoice engine;
    Cast out;
  };
  const Case cases[] = {
      {"azure by guessed gender", {}, {"all", "S1", "S2", "S3"}, {}, azure,
       {{"all", {piseth, 0, 1}}, {"S1", {piseth, -4, 1}}, {"S2", {sreymom, 0, 1}}, {"S3", {piseth, 4, 1}}}},
      {"kiri spreads voices, pitch held at 0", {}, {"S1", "S2", "S3"},
       {{"S1", {"A", "male"}}, {"S2", {"B", "male"}}, {"S3", {"C", "male"}}}, VoiceChoice::kiri(),
       {{"S1", {"Arun", 0, 1}}, {"S2", {"Bora", 0, 1}}, {"S3", {"Borey", 0, 1}}}},
      {"a fourth male on kiri when each male voice is taken once",
       {{"S1", {"Arun", 0, 1}}, {"S3", {"Bora", 0, 1}}, {"S5", {"Borey", 0, 1}}, {"S7", {"Chanda", 0, 1}},
        {"S9", {"Oudom", 0, 1}}, {"S11", {"Rithy", 0, 1}}, {"S13", {"Setha", 0, 1}}},
       {"S1", "S3", "S5", "S7", "S9", "S11", "S13", "S15"}, {}, VoiceChoice::kiri(),
       {{"S1", {"Arun", 0, 1}}, {"S3", {"Bora", 0, 1}}, {"S5", {"Borey", 0, 1}}, {"S7", {"Chanda", 0, 1}},
        {"S9", {"Oudom", 0, 1}}, {"S11", {"Rithy", 0, 1}}, {"S13", {"Setha", 0, 1}}, {"S15", {"Arun", 0, 1}}}},
      {"the speakers file overrides the guess, but only in lower case", {}, {"S2", "S4"},
       {{"S2", {"A", "male"}}, {"S4", {"B", "Male"}}}, azure, {{"S2", {piseth, 0, 1}}, {"S4", {sreymom, 0, 1}}}},
      {"absent labels and other engines' voices go",
       {{"S5", {piseth, 2, 1.1f}}, {"S1", {"Arun", 0, 1}}, {"S2", {sreymom, -3, 0.9f}}}, {"S1", "S2"}, {}, azure,
       {{"S1", {piseth, 0, 1}}, {"S2", {sreymom, -3, 0.9f}}}},
  };
  for (const auto& c : cases) {
    Cast cast = c.cast;
    complete(cast, c.labels, c.speakers, c.engine);
    EXPECT_EQ(cast, c.out) << c.name;
  }
}

TEST(VoiceDraft, ReadSpeakersTriesTheFileBesideTheSubtitlesFirst) {
  const fs::path film = testing::temp_dir("film");
  const fs::path srt = film / "film.km.srt";
  EXPECT_TRUE(read_speakers(srt).empty());

  testing::write_text(film / "film.a.speakers.json", "not json");
  testing::write_text(film / "film.en.speakers.json", R"({"S1":{"name":"Dara","gender":"male"}})");
  testing::write_text(film / "other.zh.speakers.json", R"({"S1":{"name":"Wrong"}})");
  EXPECT_EQ(read_speakers(srt).at("S1").name, "Dara");  // the damaged one is passed over

  testing::write_text(film / "film.km.speakers.json", R"({"S2":{"name":"Mealea","gender":"female"}})");
  const Speakers own = read_speakers(srt);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own.at("S2").gender, "female");
}

}  // namespace
}  // namespace varnelle::voice
