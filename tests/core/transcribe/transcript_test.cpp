/*
 * Saves transcripts to temporary folders, opens them again and compares both the objects and the
 * exact bytes on disk. A transcript is spread over three files: the SRT holds the cues with their
 * speaker tags, a speakers file beside it holds the cast, and a review file under .work/review
 * holds rules, flags, confidences, ticks and the sound file's path. save() writes them and open()
 * joins them again, so the tests remove, damage or block side files between the two calls to see
 * what survives. The editor's JSON form is checked without files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>

#include "base/files.hpp"
#include "core/transcribe/transcript.hpp"
#include "support/files.hpp"
#include "support/subtitle_files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::transcribe {
namespace {

namespace fs = std::filesystem;
using cues::Flag;

// The three lines differ in what they leave out: the last has no speaker, flags or confidence, and
// its text spans two lines. Overlap is among the rules though no line carries it, so the rules
// must be stored apart from the flags in use.
Transcript sample(const fs::path& audio) {
  Transcript t;
  t.lines = {
      {{1, 0, 1200, 1, "Did you hear that?"}, {Flag::LowConfidence}, 0.25f, false},
      {{2, 1300, 1500, 2, "Yes."}, {Flag::VeryShort, Flag::UncertainSpeaker}, 0.9f, true},
      {{3, 2000, 4000, std::nullopt, "It's close,\nvery close."}, {}, std::nullopt, false},
  };
  t.speakers = {{"S1", {"Dara", "female"}}, {"S2", {"Speaker 2", std::nullopt}}, {"S10", {"Speaker 10", std::nullopt}}};
  t.rules = {Flag::LowConfidence, Flag::VeryShort, Flag::Overlap, Flag::UncertainSpeaker};
  t.audio = audio;
  return t;
}

TEST(TranscriptPaths, SideFilesBesideTheSrt) {
  struct Case { fs::path srt; fs::path speakers; fs::path review; };
  // Just a lower-case ".srt" is dropped for the speakers file, so clip.SRT keeps its ending; the
  // review name is the whole file name plus ".json". A path with no file name, or one that is not
  // valid UTF-8, falls back to "out".
  const Case cases[] = {
      {"/f/film.en.srt", "/f/film.en.speakers.json", "/f/.work/review/film.en.srt.json"},
      {"/f/clip.SRT", "/f/clip.SRT.speakers.json", "/f/.work/review/clip.SRT.json"},
      {"/f/", "/f/out.speakers.json", "/f/.work/review/out.srt.json"},
      {"/f/bad\xFF.srt", "/f/out.speakers.json", "/f/.work/review/out.srt.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speakers_path(c.srt), c.speakers) << c.srt;
    EXPECT_EQ(review_path(c.srt), c.review) << c.srt;
  }
}

TEST(TranscriptFiles, SaveThenOpenGivesItBack) {
  const auto dir = testing::temp_dir("film");
  const auto srt = dir / "film.en.srt";
  // open() drops the audio path when the file is missing, so without this the comparison with `t`
  // would fail.
  write_atomic(dir / "audio.wav", "RIFF");
  const Transcript t = sample(dir / "audio.wav");
  save(srt, t);

  EXPECT_EQ(open(srt), t);
  EXPECT_EQ(read_bytes(srt),
            "1\n00:00:00,000 --> 00:00:01,200\n[S1] Did you hear that?\n\n"
            "2\n00:00:01,300 --> 00:00:01,500\n[S2] Yes.\n\n"
            "3\n00:00:02,000 --> 00:00:04,000\nIt's close,\nvery close.\n\n");
  // The ids sort as text, which puts S10 before S2. A missing gender is left out, whereas a
  // missing confidence in the review file is written as null.
  EXPECT_EQ(read_bytes(dir / "film.en.speakers.json"),
            "{\n  \"S1\": {\n    \"name\": \"Dara\",\n    \"gender\": \"female\"\n  },\n"
            "  \"S10\": {\n    \"name\": \"Speaker 10\"\n  },\n  \"S2\": {\n    \"name\": \"Speaker 2\"\n  }\n}");
  // Confidences print in their short float form: 0.9f widened to a double would read
  // 0.8999999761581421.
  EXPECT_EQ(read_bytes(dir / ".work/review/film.en.srt.json"),
            R"({"rules":["low_confidence","very_short","overlap","uncertain_speaker"],"audio":")" +
                (dir / "audio.wav").string() +
                R"(","cues":[{"n":1,"flags":["low_confidence"],"confidence":0.25,"checked":false},)"
                R"({"n":2,"flags":["very_short","uncertain_speaker"],"confidence":0.9,"checked":true},)"
                R"({"n":3,"flags":[],"confidence":null,"checked":false}]})");

  // Without the sound file the transcript has no audio; an empty cast is "{}".
  fs::remove(dir / "audio.wav");
  Transcript again = open(srt);
  EXPECT_EQ(again.audio, std::nullopt);
  again.speakers.clear();
  save(srt, again);
  EXPECT_EQ(read_bytes(dir / "film.en.speakers.json"), "{}");
  // Shows that "{}" reads back as an empty cast and that a missing audio path survives another
  // save.
  EXPECT_EQ(open(srt), again);
}

TEST(TranscriptFiles, OnlyTheSrtGetsAHistoryCopy) {
  const auto dir = testing::temp_dir("film");
  const auto srt = dir / "film.en.srt";
  Transcript t = sample(dir / "audio.wav");
  save(srt, t);  // nothing to keep yet
  EXPECT_FALSE(fs::exists(dir / ".work/history"));
  const std::string first = read_bytes(srt);
  // The second save replaces the first text, so the copy it makes holds that text; the third save
  // falls within the hour and adds nothing.
  t.lines[0].cue.text = "Did you hear it?";
  save(srt, t);
  t.lines[0].cue.text = "Did you hear this?";
  save(srt, t);
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(dir / ".work/history")) copies.push_back(e.path());
  // The second save also found older speakers and review files, so a copy of either would raise
  // this count.
  ASSERT_EQ(copies.size(), 1u);  // twice within the hour: one copy
  EXPECT_THAT(copies[0].filename().string(), ::testing::StartsWith("film.en.srt."));
  EXPECT_EQ(read_bytes(copies[0]), first);
}

TEST(TranscriptFiles, OpensAnotherToolsSrtWithWhatSideFilesThereAre) {
  const auto dir = testing::temp_dir("film");
  const auto srt = dir / "film.en.srt";
  // The byte order mark stands in a literal of its own because a hex escape takes in every hex
  // digit after it, and the "1" would join \xBF. The text also has CRLF ends, a cue without a
  // number, an invalid byte, short times and no closing blank line.
  write_atomic(srt, "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\n[S1] Hello\r\n\r\n\r\n"
                    "00:00:03,000 --> 00:00:04,000\r\nBad \xFF byte\r\n\r\n"
                    "5\r\n00:00:05.5 --> 00:00:06\r\n[S2] Bye\r\n");

  const Transcript bare = open(srt);
  ASSERT_EQ(bare.lines.size(), 3u);
  EXPECT_EQ(bare.lines[1].cue.text, "Bad \uFFFD byte");
  // "05.5" is 5 seconds and 500 ms, not 5 ms, and a time without a fraction counts as whole
  // seconds.
  EXPECT_EQ(bare.lines[2].cue, (srt::Cue{5, 5500, 6000, 2, "Bye"}));
  EXPECT_TRUE(bare.speakers.empty() && bare.rules.empty() && !bare.audio);
  for (const auto& line : bare.lines) EXPECT_TRUE(line.flags.empty() && !line.confidence && !line.checked);

  // Reviews pair by cue number (the later of two wins; an unknown number is
  // ignored); a speakers file with one entry lacking its name counts as none.
  fs::create_directories(dir / ".work/review");
  write_atomic(review_path(srt), R"({"rules":["very_short"],"audio":"/nowhere.wav","cues":[)"
                                 R"({"n":5,"flags":["overlap"],"confidence":0.5},)"
                                 R"({"n":5,"flags":["very_short"],"confidence":0.4,"checked":true},)"
                                 R"({"n":9,"flags":["overlap"]}]})");
  write_atomic(speakers_path(srt), R"({"S1":{"name":"Dara"},"S2":{"gender":"male"}})");
  const Transcript reviewed = open(srt);
  EXPECT_EQ(reviewed.rules, std::vector<Flag>{Flag::VeryShort});
  EXPECT_EQ(reviewed.audio, std::nullopt);
  EXPECT_TRUE(reviewed.speakers.empty());
  EXPECT_TRUE(reviewed.lines[0].flags.empty());
  // Cue 5 is the third line, so finding its flags at index 2 shows pairing by number and not by
  // position.
  EXPECT_EQ(reviewed.lines[2].flags, std::vector<Flag>{Flag::VeryShort});
  EXPECT_EQ(reviewed.lines[2].confidence, 0.4f);
  EXPECT_TRUE(reviewed.lines[2].checked);

  // A damaged review file is ignored as a whole.
  write_atomic(review_path(srt), R"({"rules":["very_short","unheard_of"],"cues":[]})");
  // One unknown flag name is enough to lose the valid "very_short" beside it.
  EXPECT_TRUE(open(srt).rules.empty());
}

TEST(TranscriptFiles, OtherToolsFilesOpenWholeAndSaveAsUtf8) {
  for (const auto& file : testing::subtitle_files()) {
    // A new folder for each file, so no side files from the one before can be joined to its cues.
    const auto srt = testing::temp_dir("film") / "film.en.srt";
    testing::write_text(srt, file.bytes);
    const Transcript opened = open(srt);
    std::vector<srt::Cue> cues;
    for (const auto& line : opened.lines) cues.push_back(line.cue);
    EXPECT_EQ(cues, file.cues) << file.name;
    save(srt, opened);
    EXPECT_EQ(testing::read_text(srt), srt::write(file.cues)) << file.name << ": saved whole, as UTF-8";
  }
}

TEST(TranscriptFiles, Failures) {
  const auto dir = testing::temp_dir("film");
  // Caught by hand because EXPECT_THROW checks just the type, and the kind matters here.
  try {
    open(dir / "missing.srt");
    ADD_FAILURE() << "opened a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }

  // A save cut off at the speakers file leaves the new SRT and the old side
  // files; the first open that can write them finishes the save, so nobody
  // reads the new lines with the old names, flags and ticks.
  const auto srt = dir / "film.en.srt";
  write_atomic(dir / "audio.wav", "RIFF");
  Transcript t = sample(dir / "audio.wav");
  save(srt, t);
  const std::string old_review = read_bytes(review_path(srt));
  fs::remove(speakers_path(srt));
  // A file cannot take the place of a directory that has something in it, so the save fails at the
  // speakers file, after the SRT is written.
  fs::create_directories(speakers_path(srt) / "in-the-way");
  // One change for each of the three files: text in the SRT, a tick in the review file, a name in
  // the speakers file. A half-finished save then shows in whichever is stale.
  t.lines[0].cue.text = "Changed";
  t.lines[0].checked = true;
  t.speakers["S1"].name = "Sokha";
  EXPECT_THROW(save(srt, t), Error);
  EXPECT_EQ(open(srt).lines[0].cue.text, "Changed");  // the way still blocked: read as it stands
  EXPECT_EQ(read_bytes(review_path(srt)), old_review);
  fs::remove_all(speakers_path(srt));
  // No second save() is called, so the new name and tick can come back only from what the
  // interrupted one left on disk.
  EXPECT_EQ(open(srt), t);
}

TEST(TranscriptJson, TheEditorsForm) {
  Transcript t;
  t.lines = {{{1, 0, 900, 1, "Hi"}, {Flag::VeryShort}, 0.7f, false}};
  t.speakers = {{"S1", {"Speaker 1", std::nullopt}}};
  t.rules = {Flag::VeryShort};
  const std::string text =
      R"({"lines":[{"n":1,"start_ms":0,"end_ms":900,"speaker":1,"text":"Hi","flags":["very_short"],)"
      R"("confidence":0.7,"checked":false}],"speakers":{"S1":{"name":"Speaker 1"}},"rules":["very_short"],"audio":null})";
  json::Ordered j = t;
  EXPECT_EQ(json::compact(j), text);
  EXPECT_EQ(json::read<Transcript>(text), t);
  // A line may leave out speaker, flags, confidence and checked, and the transcript its audio;
  // each then reads as empty or false.
  EXPECT_EQ(json::read<Transcript>(
                R"({"lines":[{"n":1,"start_ms":0,"end_ms":900,"text":"Hi"}],"speakers":{},"rules":[]})")
                .lines[0],
            (Line{{1, 0, 900, std::nullopt, "Hi"}, {}, std::nullopt, false}));
  // The same type also reads from an array, by position: lines, speakers, rules, audio.
  EXPECT_EQ(json::read<Transcript>(R"([[],{},["overlap"],"/a.wav"])").audio, fs::path("/a.wav"));
  try {
    // Both speakers and audio are absent here, and the error names speakers, since audio is
    // optional.
    json::read<Transcript>(R"({"lines":[],"rules":[]})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_THAT(e.text(), ::testing::HasSubstr("missing field `speakers`"));
  }
}

}  // namespace
}  // namespace varnelle::transcribe
