/*
 * Checks the editor's side of translation against real files in temporary folders. A test lays
 * down a source, a Khmer file and sometimes the saved state, calls an editor function, then reads
 * the result back through open, read_km or State::load. The Khmer file supplies a document's
 * lines, the source their original texts, and the state's snapshot is what the source is compared
 * with to find cues that changed. The later tests cover the glossary, the choice of source file,
 * the size of a run, and the view of a job whose batches are still arriving.
 */
#include "core/translate/editor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/translate/job.hpp"
#include "core/translate/result.hpp"
#include "core/translate/sources.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::translate {
namespace {
namespace fs = std::filesystem;
using translator::Task;
using varnelle::testing::error_text;
using varnelle::testing::read_text;
using varnelle::testing::temp_dir;
using varnelle::testing::write_text;
using Numbers = std::vector<std::uint32_t>;

// A start of 0 stands for "n seconds in", so a cue that really begins at 0 cannot be made here.
// Each cue lasts 800 ms: cue(2, "Two") runs from 2000 to 2800, cue(2, "Two", 2500) from 2500 to
// 3300.
srt::Cue cue(std::uint32_t n, std::string text, std::uint64_t start = 0) {
  return {n, start ? start : n * 1000, (start ? start : n * 1000) + 800, std::nullopt, std::move(text)};
}

// A film folder with a source, a Khmer file and (optionally) its state.
struct Pair {
  // Must stay declared before the two paths below: members are initialised in this order, and both
  // are built from it.
  fs::path dir = temp_dir("Film");
  fs::path source = dir / "s.en.srt";
  fs::path km = dir / "s.km.srt";

  Pair(const std::vector<srt::Cue>& src, const std::vector<srt::Cue>& khmer) {
    write_text(source, srt::write(src));
    write_text(km, srt::write(khmer));
  }
  // The state of a translation made from `snapshot`.
  void translated_from(const std::vector<srt::Cue>& snapshot, std::map<std::uint32_t, std::string> failed = {},
                       std::set<std::uint32_t> edited = {}) const {
    State state;
    state.source = "s.en.srt";
    // Keyed by cue number, so of two cues sharing a number the later one is what the snapshot
    // holds.
    for (const auto& c : snapshot) state.snapshot[c.n] = c;
    state.failed = std::move(failed);
    state.edited = std::move(edited);
    state.save(km);
  }
};

std::vector<std::optional<std::string>> sources_of(const Doc& doc) {
  std::vector<std::optional<std::string>> out;
  for (const auto& l : doc.lines) out.push_back(l.source);
  return out;
}

// The snapshot and the Khmer file stay the same in every case and only the source varies. A cue is
// stale when its text or timing differs from the snapshot or the snapshot lacks it, and removed
// when the snapshot has it but the source no longer does.
TEST(TranslateEditorOpen, MarksStaleAndRemovedAgainstTheSnapshot) {
  const std::vector<srt::Cue> then = {cue(1, "One"), cue(2, "Two"), cue(3, "Three")};
  // Three Khmer lines whatever the source holds, which is why the document has three lines in each
  // case and a source cue numbered 4 gets none.
  const std::vector<srt::Cue> khmer = {cue(1, "ក"), cue(2, "ខ"), cue(3, "គ")};
  struct Case {
    const char* name;
    std::vector<srt::Cue> now;  // the source as it is
    bool state;
    Numbers stale, removed;
    std::vector<std::optional<std::string>> sources;
  };
  // In the fourth case cue 4 is stale though no line shows it, and cue 3 is removed while its
  // Khmer line stays with no source text. A source with no cues at all reports nothing removed,
  // not 1, 2 and 3. In the last case "Uno" is compared with "One", so cue 1 is stale.
  const Case cases[] = {
      {"no state file: nothing to compare", {cue(1, "One"), cue(2, "Changed")}, false, {}, {}, {"One", "Changed", {}}},
      {"unchanged", then, true, {}, {}, {"One", "Two", "Three"}},
      {"only the timing changed", {cue(1, "One"), cue(2, "Two", 2500), cue(3, "Three")}, true, {2}, {}, {"One", "Two", "Three"}},
      {"a new cue and a lost one", {cue(1, "One"), cue(2, "Two"), cue(4, "Four")}, true, {4}, {3}, {"One", "Two", {}}},
      {"the source lost every cue", {}, true, {}, {}, {{}, {}, {}}},
      {"two cues of one number: the later text", {cue(1, "One"), cue(1, "Uno"), cue(2, "Two"), cue(3, "Three")}, true,
       {1}, {}, {"Uno", "Two", "Three"}},
  };
  for (const auto& c : cases) {
    Pair pair(c.now, khmer);
    // The failure on cue 2 and the edit on cue 3 exist only in the state, so the flags checked
    // below must be absent when it is not written.
    if (c.state) pair.translated_from(then, {{2, "not Khmer"}}, {3});
    // Without a state, the given source path is the one compared with.
    const Doc doc = open(pair.km, pair.source);
    EXPECT_EQ(doc.stale, c.stale) << c.name;
    EXPECT_EQ(doc.removed, c.removed) << c.name;
    EXPECT_EQ(sources_of(doc), c.sources) << c.name;
    EXPECT_EQ(doc.source, pair.source) << c.name;
    ASSERT_EQ(doc.lines.size(), 3u);
    for (const auto& line : doc.lines) {
      // Ties the flag on each line to the document's list. The list can hold more: 4 is in it in
      // one case without a line to carry the flag.
      EXPECT_EQ(line.stale, std::count(c.stale.begin(), c.stale.end(), line.cue.n) > 0) << c.name;
      EXPECT_EQ(line.failed.has_value(), c.state && line.cue.n == 2) << c.name;
      EXPECT_EQ(line.edited, c.state && line.cue.n == 3) << c.name;
    }
  }
}

// Compares the whole JSON text, so a renamed, reordered or added field fails here. With no state
// and no source path given, the sources come out as null rather than being left out.
TEST(TranslateEditorOpen, WritesTheDocumentThePageReads) {
  Pair pair({cue(1, "One")}, {{1, 1000, 1800, 2, "ក"}});
  write_text(proposals_file(pair.km), R"({"1":"ខ"})");
  const std::string text = json::compact(json::Ordered(open(pair.km, std::nullopt)));
  EXPECT_EQ(text,
            R"({"lines":[{"n":1,"start_ms":1000,"end_ms":1800,"speaker":2,"text":"ក","source":null,"failed":null,)"
            R"("edited":false,"stale":false}],"source":null,"stale":[],"removed":[],"proposals":{"1":"ខ"},)"
            R"("rates":{"default":null,"speakers":{}},"base_rate":8.0,"too_long":1.1})");

  // Damaged proposals count as none and the document still opens, whereas a missing Khmer file is
  // an error even when the source can be read.
  write_text(proposals_file(pair.km), "{damaged");
  EXPECT_TRUE(open(pair.km, std::nullopt).proposals.empty());
  EXPECT_NE(error_text([&] { open(pair.dir / "none.km.srt", pair.source); }), "");
}

TEST(TranslateEditorKeep, ClearsStaleButKeepsFailedEditedAndRemoved) {
  Pair pair({cue(1, "One"), cue(2, "Changed")}, {cue(1, "ក"), cue(2, "ខ"), cue(3, "គ")});
  pair.translated_from({cue(1, "One"), cue(2, "Two"), cue(3, "Three")}, {{1, "not Khmer"}}, {2});
  // Makes sure there is something to clear; without it the empty list after keep would prove
  // nothing.
  ASSERT_EQ(open(pair.km, std::nullopt).stale, Numbers{2});

  // Takes the source as it now stands into the snapshot, so cue 2 holds "Changed" there and no
  // longer differs. Cue 3 must stay in the snapshot although the source lost it, or it would stop
  // being reported as removed.
  keep(pair.km);
  const Doc doc = open(pair.km, std::nullopt);
  EXPECT_EQ(doc.stale, Numbers{});
  EXPECT_EQ(doc.removed, Numbers{3});
  EXPECT_EQ(doc.lines[0].failed, "not Khmer");
  EXPECT_TRUE(doc.lines[1].edited);
  EXPECT_EQ(State::load(pair.km).snapshot.at(2).text, "Changed");
}

TEST(TranslateEditorSave, WritesTrimmedTextsAndMarksTheState) {
  Pair pair({cue(1, "One")}, {cue(1, "ក"), cue(2, "ខ"), cue(3, "គ")});
  pair.translated_from({cue(1, "One")}, {{1, "a"}, {2, "b"}, {3, "c"}}, {3});
  save(pair.km, {{1, "first", true},
                 {1, " \n ក្រោយ \n", true},  // the later edit of one number wins
                 {2, "ខខ", false},          // unmarked: its failure stays
                 {3, "គ", false},
                 {9, "none", true}});        // no such cue: only the state changes
  const auto km = read_km(pair.km);
  EXPECT_EQ(km, (std::map<std::uint32_t, std::string>{{1, "ក្រោយ"}, {2, "ខខ"}, {3, "គ"}}));
  const State state = State::load(pair.km);
  EXPECT_EQ(state.edited, (std::set<std::uint32_t>{1, 9}));
  EXPECT_EQ(state.failed, (std::map<std::uint32_t, std::string>{{2, "b"}, {3, "c"}}));

  // An unreadable Khmer file changes nothing.
  const fs::path missing = pair.dir / "gone.km.srt";
  EXPECT_NE(error_text([&] { save(missing, {{1, "x", true}}); }), "");
  // No state may be left behind for a Khmer file that could not be read, so the read has to
  // succeed before the state is written.
  EXPECT_FALSE(fs::exists(work_file(missing, ".json")));
}

// An edit covers a failed line's failure; undoing it brings the line back as
// it was, one of the failed cues to translate again.
TEST(TranslateEditorSave, UndoingAnEditRestoresTheFailure) {
  Pair pair({cue(1, "One"), cue(2, "Two")}, {cue(1, ""), cue(2, "ខ")});
  pair.translated_from({cue(1, "One"), cue(2, "Two")}, {{1, "The reply was rejected twice"}});

  save(pair.km, {{1, "ក", true}});
  Doc doc = open(pair.km, pair.source);
  ASSERT_EQ(doc.lines.size(), 2u);
  EXPECT_EQ(doc.lines[0].failed, std::nullopt);
  EXPECT_TRUE(doc.lines[0].edited);

  // An undo is an ordinary save of the old text with the mark off. The reason is no longer shown
  // while the line is edited, yet it must return word for word, so it has to outlast the first
  // save.
  save(pair.km, {{1, "", false}});
  doc = open(pair.km, pair.source);
  ASSERT_EQ(doc.lines.size(), 2u);
  EXPECT_EQ(doc.lines[0].cue.text, "");
  EXPECT_EQ(doc.lines[0].failed, "The reply was rejected twice");
  EXPECT_FALSE(doc.lines[0].edited);
  EXPECT_EQ(doc.lines[1].failed, std::nullopt);
}

TEST(TranslateEditorProposals, ClearingRemovesTheFileAndMissingIsFine) {
  Pair pair({cue(1, "One")}, {cue(1, "ក")});
  write_text(proposals_file(pair.km), R"({"1":"ខ"})");
  clear_proposals(pair.km);
  EXPECT_FALSE(fs::exists(proposals_file(pair.km)));
  // The file is already gone by now; clearing twice must not throw.
  EXPECT_NO_THROW(clear_proposals(pair.km));
}

TEST(TranslateEditorGlossary, DropsBlanksAndResolvesTermsThatTrimAlike) {
  const fs::path file = temp_dir("g") / "glossary.json";
  EXPECT_TRUE(read_glossary(file).empty());

  // A term or a translation that is blank once trimmed drops the entry, which removes the first
  // two. The other three all trim to "Dara" and compete for one key.
  save_glossary(file, {{"  ", "ក"}, {"Sok", " "}, {"Dara", "ដារា"}, {" Dara", "ដារ៉ា"}, {"Dara ", " ដារា២ "}});
  // " Dara" < "Dara" < "Dara " in byte order: the last wins.
  EXPECT_EQ(read_text(file), "{\n  \"Dara\": \"ដារា២\"\n}");
  EXPECT_EQ(read_glossary(file), (Glossary{{"Dara", "ដារា២"}}));

  // With every entry dropped the file is still written, as an empty object, so the earlier terms
  // do not linger.
  save_glossary(file, {{"x", ""}});
  EXPECT_EQ(read_text(file), "{}");

  write_text(file, R"({"a":1})");
  // rfind from position 0 tests for a prefix, leaving the rest of the message free. A number where
  // text belongs is an error here, unlike a missing file, which reads as empty.
  EXPECT_EQ(error_text([&] { read_glossary(file); }).rfind("could not read JSON", 0), 0u);
}

TEST(TranslateEditorPaths, ChoosesTheNewerSourceAndReadsItsLanguage) {
  struct Case {
    const char* name;
    const char* records;  // film.json "files"
    bool en, zh;
    const char* source;
  };
  // The greater made_at wins, 9 over 5, and zh wins a tie or when neither file has a record. A
  // record alone does not count: the file has to exist, so en is chosen when only zh has a record
  // but its file is absent.
  const Case cases[] = {
      {"both without records: zh", "{}", true, true, "s.zh.srt"},
      {"en made later", R"({"s.en.srt":{"tool":"transcribe","made_at":9},"s.zh.srt":{"tool":"transcribe","made_at":5}})",
       true, true, "s.en.srt"},
      {"equal times: zh", R"({"s.en.srt":{"tool":"transcribe","made_at":5},"s.zh.srt":{"tool":"transcribe","made_at":5}})",
       true, true, "s.zh.srt"},
      {"only en, older record missing zh file", R"({"s.zh.srt":{"tool":"transcribe","made_at":5}})", true, false,
       "s.en.srt"},
      {"neither", "{}", false, false, ""},
  };
  for (const auto& c : cases) {
    const fs::path dir = temp_dir("Film");
    write_text(dir / "film.json", std::string(R"({"version":1,"title":"T","stem":"s","created_at":1,"files":)") +
                                      c.records + "}");
    // Empty files are enough, as the choice rests on which files exist and on their records, not
    // on their cues.
    if (c.en) write_text(dir / "s.en.srt", "");
    if (c.zh) write_text(dir / "s.zh.srt", "");
    const FilmPaths paths = film_paths(manifest::Film::open(dir));
    EXPECT_EQ(paths.source ? paths.source->filename().string() : "", c.source) << c.name;
    EXPECT_EQ(paths.out, dir / "s.km.srt") << c.name;
  }

  // The language is the part just before .srt, in either case. Khmer is not a source language, and
  // "en.srt" has nothing in front of the "en", so both give none.
  const std::pair<const char*, std::optional<std::string>> languages[] = {
      {"/f/Film.EN.SRT", "en"}, {"a.zh.srt", "zh"}, {"a.km.srt", std::nullopt}, {"en.srt", std::nullopt}};
  for (const auto& [path, language] : languages) EXPECT_EQ(source_language(path), language) << path;
}

TEST(TranslateEditorSize, CountsCharactersOfTheCuesARunSends) {
  // "Hé" is 2 characters but 3 bytes, and the Khmer of cue 1 is 3 code points, so a count of bytes
  // would give other totals.
  Pair pair({cue(1, "Hé"), cue(2, "   "), cue(3, "Yes")}, {cue(1, "ក្រ"), cue(3, "")});
  const auto settings = [&](Task task, std::optional<Numbers> only = std::nullopt) {
    return Settings::make(pair.source, pair.km, translator::TranslatorChoice::gemini("m"), task, std::move(only),
                          testing::options(), {});
  };
  struct Case {
    const char* name;
    Settings settings;
    std::uint64_t cues, chars;
  };
  // Translate counts "Hé" and "Yes", 2 + 3 = 5. Shorter counts cue 1 with its Khmer, 2 + 3 = 5,
  // and skips cue 3, whose Khmer is empty. An empty list of cues means none, while no list at all
  // means the whole file.
  const Case cases[] = {
      {"translate: the source only, blanks skipped", settings(Task::Translate), 2, 5},
      {"shorter: source and Khmer, cues with Khmer only", settings(Task::Shorter), 1, 5},
      {"only the third", settings(Task::Translate, Numbers{3}), 1, 3},
      {"an empty only", settings(Task::Translate, Numbers{}), 0, 0},
  };
  for (const auto& c : cases) {
    const Size s = size(pair.source, c.settings);
    EXPECT_EQ(s.cues, c.cues) << c.name;
    EXPECT_EQ(s.chars, c.chars) << c.name;
  }
}

TEST(TranslateEditorProgress, ShowsFinishedBatchesAndTheOneBeingTranslated) {
  const fs::path dir = temp_dir("Film");
  const fs::path source = dir / "s.en.srt", out = dir / "s.km.srt";
  // A wide pause before cue 40 cuts two batches: 1-39 and 40-60.
  write_text(source, srt::write(testing::cues(60, [](std::size_t i) { return i == 39 ? 900 : 100; })));
  // An older Khmer text for cue 1, there to show that the progress view does not present it as
  // this run's result.
  write_text(out, srt::write({cue(1, "ចាស់")}));
  const auto engine = translator::TranslatorChoice::gemini("m");
  const jobs::Job job = translate::job(source, Settings::make(source, out, engine, Task::Translate, std::nullopt,
                                                                testing::options(), {}));

  Progress before = progress(dir, job.id);
  EXPECT_EQ(before.working.size(), 39u);
  EXPECT_EQ(before.working.front(), 1u);
  EXPECT_EQ(before.doc.lines.size(), 60u);
  EXPECT_EQ(before.doc.lines[0].cue.text, "");  // sent: empty until its batch has a result
  EXPECT_EQ(before.doc.lines[0].source, "Line 1");
  EXPECT_EQ(before.doc.source, source);

  const fs::path work = job.work_dir();
  fs::create_directories(work);
  // A batch counts as finished once its result file exists; batch 0 is cues 1–39, so work moves on
  // to cue 40. The failed cue 2 has no Khmer but keeps its line, with the timing of the source.
  write_atomic(result_path(work, 0), json::compact(json::Ordered(BatchResult{{{1, "ក"}}, {{2, "no"}}})));
  const Progress mid = progress(dir, job.id);
  EXPECT_EQ(mid.working.front(), 40u);
  EXPECT_EQ(mid.doc.lines[0].cue.text, "ក");
  EXPECT_EQ(mid.doc.lines[1].failed, "no");
  EXPECT_EQ(mid.doc.lines[1].cue.start_ms, before.doc.lines[1].cue.start_ms);

  // A result with no lines and no failures still finishes its batch, which leaves nothing being
  // translated.
  write_atomic(result_path(work, 1), json::compact(json::Ordered(BatchResult{})));
  EXPECT_TRUE(progress(dir, job.id).working.empty());

  // The job belongs to the source it was started with; with other cues there, its batches could no
  // longer be matched to lines, so progress refuses.
  write_text(source, srt::write(testing::cues(3)));
  EXPECT_EQ(error_text([&] { progress(dir, job.id); }),
            "s.en.srt changed since this job started. Start the translation again.");
  // An id that is really a path gets its own message, even though the source has changed by now as
  // well.
  EXPECT_EQ(error_text([&] { progress(dir, "../x"); }), "That is not a job.");
}

}  // namespace
}  // namespace varnelle::translate
