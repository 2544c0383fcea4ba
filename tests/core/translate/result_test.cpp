/*
 * Runs the last part of a translation job, which turns saved batch results into files, and checks
 * what it leaves on disk. A fixture writes the source, creates the job, stores handmade results in
 * its work folder and calls finish(). A translation ends in the Khmer file, a state file with
 * source snapshot, failures and edit marks, and a record in the film's manifest, while a rewrite
 * ends in a file of proposals. Repeated runs on one fixture show how new results merge with what
 * is already there.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/library/manifest.hpp"
#include "core/translate/job.hpp"
#include "core/translate/result.hpp"
#include "core/translate/sources.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::translate {
namespace {
namespace fs = std::filesystem;
using Numbered = std::map<std::uint32_t, std::string>;
using translator::Task;
using varnelle::testing::error_text;
using varnelle::testing::read_text;
using varnelle::testing::temp_dir;
using varnelle::testing::write_text;

// Ten source cues and a job over them whose batch results are written by
// hand, so finish() can be run on exactly the results a test needs.
struct Finish {
  // Must stay the first member: the initialisers of `source` and `out` use it, and members are
  // initialised in order of declaration.
  fs::path dir = temp_dir("Film");
  fs::path source = dir / "film.en.srt";
  fs::path out = dir / "film.km.srt";
  std::vector<srt::Cue> cues = testing::cues(10);
  jobs::Job job;

  Finish() = default;
  // Replaces the source alone; `out` stays in `dir`, so the two can lie in different folders.
  explicit Finish(fs::path source_path) : source(std::move(source_path)) {}

  // Starts the job and saves `results` as its batches'; the log line of finish().
  std::string run(std::optional<std::vector<std::uint32_t>> only, const std::vector<BatchResult>& results,
                  Task task = Task::Translate) {
    // Written anew on each run, so changes a test makes to `cues` reach the next job.
    write_text(source, srt::write(cues));
    const Settings s = Settings::make(source, out, translator::TranslatorChoice::fixture(dir / "r.json"), task,
                                      std::move(only), testing::options(true), {{"a", "ក"}, {"b", "ខ"}});
    // Qualified because plain `job` names the member inside this struct.
    job = translate::job(source, s);
    // Results are stored by batch index from 0. Their count is not compared with the job's
    // batches, which lets a test leave one out.
    for (std::size_t i = 0; i < results.size(); ++i)
      write_text(result_path(job.work_dir(), i), json::compact(json::Ordered(results[i])));
    Parts parts(job);
    const jobs::Report report = [](const jobs::Job&) {};
    // No stop is requested, so the pause signal never interrupts finish().
    std::stop_source stop;
    jobs::Ctx ctx{job, jobs::PauseSignal(stop.get_token()), report};
    parts.finish(ctx, job.work_dir());
    EXPECT_EQ(job.note, "Writing the file");
    job.state = jobs::JobState::Done;  // as the part loop leaves it: the next run is a new one
    job.save();
    return job.log_lines.back().text;
  }

  // Each text carries its own number, so a test can tell which old line ended up on which cue.
  void old_khmer(std::uint32_t count) {
    std::vector<srt::Cue> km;
    for (std::uint32_t n = 1; n <= count; ++n) km.push_back({n, n * 1000, n * 1000 + 500, std::nullopt, "old" + std::to_string(n)});
    write_text(out, srt::write(km));
  }
};

// Cues are numbered from 1, so a `skip` of 0 leaves nothing out.
Numbered all_but(std::uint32_t skip, std::uint32_t count = 10) {
  Numbered lines;
  for (std::uint32_t n = 1; n <= count; ++n)
    if (n != skip) lines[n] = "ក";
  return lines;
}

// A failed cue still counts as written: cue 4 is among the 10 but has an empty text, as there is
// no older Khmer to fall back on.
TEST(TranslateFinish, AWholeRunWritesEveryCueAndStartsTheStateAfresh) {
  Finish f;
  write_text(f.dir / "film.json", R"({"version":1,"title":"Film","stem":"film","created_at":1,"files":{}})");
  EXPECT_EQ(f.run(std::nullopt, {{all_but(4), {{4, "refused"}}}}), "10 cues written, 1 failed, 0 too long to say in time");
  EXPECT_EQ(f.job.problems, 1u);
  EXPECT_EQ(f.job.output, f.out);

  const auto written = read_srt(f.out);
  ASSERT_EQ(written.size(), 10u);
  // Number, times and speaker come from the source cue, and the text from the batch result.
  EXPECT_EQ(written[0], (srt::Cue{1, f.cues[0].start_ms, f.cues[0].end_ms, 1, "ក"}));
  EXPECT_EQ(written[3].text, "");
  State state = State::load(f.out);
  EXPECT_EQ(state.source, "film.en.srt");
  EXPECT_EQ(state.snapshot.size(), 10u);
  EXPECT_EQ(state.snapshot.at(3), f.cues[2]);
  EXPECT_EQ(state.failed, (Numbered{{4, "refused"}}));
  EXPECT_TRUE(state.edited.empty());
  EXPECT_EQ(state.source_path(f.out), f.source);
  // These 41 characters reach just into the first snapshot entry and pin the key order: "source"
  // stands before "snapshot", which byte order would reverse.
  EXPECT_EQ(read_text(work_file(f.out, ".json")).substr(0, 41), R"({"source":"film.en.srt","snapshot":{"1":{)");

  const auto film = manifest::Film::open(f.dir);
  const auto& record = film.manifest.files.at("film.km.srt");
  EXPECT_EQ(record.tool, Tool::Translate);
  EXPECT_EQ(record.inputs.count("film.en.srt"), 1u);
  // The record holds the number of glossary terms, not the terms; run() passes two.
  EXPECT_EQ(json::compact(record.settings),
            R"({"engine":"Test replay · nothing sent","fit_length":true,"from":"en","glossary_terms":2,"register":"spoken","whole_scene":false})");

  // Over an older Khmer file: a failed cue keeps its old text, old marks go.
  state.edited = {2};
  state.failed = {{7, "old"}};
  state.save(f.out);
  EXPECT_EQ(f.run(std::nullopt, {{all_but(4), {{4, "again"}}}}), "10 cues written, 1 failed, 0 too long to say in time");
  EXPECT_EQ(read_km(f.out).at(4), "");  // the earlier run left it empty
  // Gives the failed cue an older text to fall back on. Cue 4 then keeps "old4", while cue 5,
  // which has a result, is replaced.
  f.old_khmer(10);
  f.run(std::nullopt, {{all_but(4), {{4, "again"}}}});
  EXPECT_EQ(read_km(f.out).at(4), "old4");
  EXPECT_EQ(read_km(f.out).at(5), "ក");
  state = State::load(f.out);
  EXPECT_TRUE(state.edited.empty());
  EXPECT_EQ(state.failed, (Numbered{{4, "again"}}));
  EXPECT_TRUE(fs::is_directory(f.dir / ".work" / "history"));
}

TEST(TranslateFinish, AnOnlyRunUpdatesItsCuesAndKeepsTheRest) {
  Finish f;
  // Eleven old lines stand against ten source cues, so number 11 must vanish from the Khmer file
  // and from the state.
  f.old_khmer(11);
  State old;
  old.source = "film.en.srt";
  old.snapshot = {{5, {5, 0, 1, std::nullopt, "before"}}, {6, {6, 0, 1, std::nullopt, "six"}},
                  {11, {11, 0, 1, std::nullopt, "gone"}}};
  old.failed = {{5, "earlier"}, {8, "old failure"}, {11, "gone"}};
  old.edited = {5, 6, 11};
  old.save(f.out);
  f.cues[4].text = "Changed five";

  // The failure count covers the whole file: cue 5 failed now, cue 8 still has its old failure,
  // and 11 is dropped.
  EXPECT_EQ(f.run(std::vector<std::uint32_t>{5}, {{{}, {{5, "refused"}}}}),
            "10 cues written, 2 failed, 0 too long to say in time");
  EXPECT_EQ(f.job.problems, 2u);
  const State state = State::load(f.out);
  EXPECT_EQ(state.snapshot.at(5), f.cues[4]);
  EXPECT_EQ(state.snapshot.at(6).text, "six");
  EXPECT_EQ(state.snapshot.count(11), 0u);  // no source cue 11 any more
  EXPECT_EQ(state.failed, (Numbered{{5, "refused"}, {8, "old failure"}}));
  // Cue 5 loses its edit mark even though the new attempt failed and its old text stays.
  EXPECT_EQ(state.edited, (std::set<std::uint32_t>{6}));
  const Numbered km = read_km(f.out);
  EXPECT_EQ(km.size(), 10u);
  EXPECT_EQ(km.at(5), "old5");
  EXPECT_EQ(km.at(6), "old6");

  // Renumbered: the old text of a number lands on the cue that has it now.
  f.cues.erase(f.cues.begin() + 1);
  // Nine cues are left. The one that was 3 is now 2 and takes over "old2", and number 10 has no
  // cue any more.
  for (std::uint32_t i = 0; i < f.cues.size(); ++i) f.cues[i].n = i + 1;
  f.run(std::vector<std::uint32_t>{5}, {{{{5, "ក"}}, {}}});
  const State renumbered = State::load(f.out);
  // The new result for cue 5 clears the failure recorded by the run before.
  EXPECT_EQ(renumbered.failed, (Numbered{{8, "old failure"}}));
  EXPECT_EQ(read_km(f.out).at(2), "old2");
  EXPECT_EQ(read_km(f.out).count(10), 0u);
}

// A source beside the Khmer file is stored by name alone, which could not lead back to another
// folder, so here the state keeps the full path. The manifest record then lists no input.
TEST(TranslateFinish, RecordsASourceFromAnotherFolderByItsFullPath) {
  Finish f(temp_dir("Elsewhere") / "film.en.srt");
  write_text(f.dir / "film.json", R"({"version":1,"title":"Film","stem":"film","created_at":1,"files":{}})");
  f.run(std::nullopt, {{all_but(0), {}}});
  EXPECT_EQ(State::load(f.out).source, f.source);
  EXPECT_EQ(State::load(f.out).source_path(f.out), f.source);
  EXPECT_TRUE(manifest::Film::open(f.dir).manifest.files.at("film.km.srt").inputs.empty());
}

// Proposals go to their own file, keyed by cue number. The Khmer file keeps its exact content and
// no state file appears.
TEST(TranslateFinish, ARewriteOnlyProposesAndAMissingBatchStopsEverything) {
  Finish f;
  f.old_khmer(10);
  const std::string before = read_text(f.out);
  EXPECT_EQ(f.run(std::nullopt, {{{{2, "ខ"}, {1, "ក"}}, {{3, "refused"}}}}, Task::Closer),
            "2 shorter lines proposed, 1 failed");
  EXPECT_EQ(read_text(work_file(f.out, ".proposals.json")), R"({"1":"ក","2":"ខ"})");
  EXPECT_EQ(f.job.problems, 1u);
  EXPECT_EQ(read_text(f.out), before);
  EXPECT_FALSE(fs::exists(work_file(f.out, ".json")));

  // The message counts batches from 1, so "Batch 1" is the result stored under index 0. The error
  // comes before the Khmer file is touched.
  EXPECT_EQ(error_text([&] { f.run(std::nullopt, {}); }), "Batch 1 has no saved result. Run the translation again.");
  EXPECT_EQ(read_text(f.out), before);
}

// A state that cannot be read in full yields an empty one, neither an error nor the part that was
// readable. A missing file gives the same.
TEST(TranslateState, ReadsLeniently) {
  const fs::path out = temp_dir("Film") / "film.km.srt";
  State full;
  full.source = "film.en.srt";
  full.snapshot = {{2, {2, 10, 20, 3, "Hi"}}};
  full.failed = {{4, "why"}};
  full.edited = {1, 9};
  struct Case { const char* name; std::string text; State state; };
  // The array form gives the fields by position, down to the cue: [2,10,20,3,"Hi"] is number,
  // start, end, speaker and text. Edit marks form a set, so [9,1] and [1,9] are equal.
  const Case cases[] = {
      {"the object", R"({"source":"film.en.srt","snapshot":{"2":{"n":2,"start_ms":10,"end_ms":20,"speaker":3,"text":"Hi"}},"failed":{"4":"why"},"edited":[9,1],"more":0})", full},
      {"the array form", R"(["film.en.srt",{"2":[2,10,20,3,"Hi"]},{"4":"why"},[1,9]])", full},
      {"edited alone", R"({"edited":[3]})", State{{}, {}, {}, {3}}},
      {"a key given twice", R"({"edited":[3],"edited":[4]})", State{}},
      {"not JSON", R"({"edited":)", State{}},
      {"a bad cue number", R"({"failed":{"x":"why"}})", State{}},
  };
  for (const auto& c : cases) {
    write_text(work_file(out, ".json"), c.text);
    EXPECT_EQ(State::load(out), c.state) << c.name;
  }
  EXPECT_EQ(State::load(temp_dir("none") / "a.km.srt"), State{});
  // Without a recorded source there is no path to resolve, so the result is unset.
  EXPECT_FALSE(State{}.source_path(out));
}

}  // namespace
}  // namespace varnelle::translate
