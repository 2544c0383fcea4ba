/*
 * Checks how a translation run is prepared, from source cues to a job saved on disk, without
 * asking a translator for anything. Cues are cut into batches at pauses, a plan picks the cue
 * numbers a task works on, and a request is filled with lines, budgets, glossary terms and speaker
 * names. Settings gather the engine, the options and data from files beside the subtitles, and
 * must survive a round trip through JSON because the job stores them. The job test then varies
 * those settings and the saved state to see what a new start keeps.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/translate/plan.hpp"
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

// The result points into `cues`, so that vector must outlive it and must not be reallocated while
// the pointers are in use.
CueRefs refs(const std::vector<srt::Cue>& cues) {
  CueRefs out;
  for (const auto& c : cues) out.push_back(&c);
  return out;
}

// A batch starting at index a is cut before the cue with the longest pause among a+30 to a+50. On
// a tie the later index wins: 100 equal gaps give 50 and 50, and pauses of 900 ms at 35 and 42
// give 42 and 38. A remainder of 50 cues or fewer is one batch.
TEST(TranslateBatches, CutAtTheWidestPauseBetween30And50Cues) {
  struct Case {
    const char* name;
    std::size_t count;
    // An empty function stands for the default pause of 100 ms.
    std::function<std::int64_t(std::size_t)> gap;
    std::vector<std::size_t> sizes;
  };
  // With the long pause at index 55, the first window ends at 50. The pauses inside it are all 100
  // ms, so the tie goes to 50 and 20 cues remain.
  const Case cases[] = {
      {"no cues", 0, {}, {}},
      {"50 cues", 50, {}, {50}},
      {"51 cues", 51, {}, {50, 1}},
      {"100 equal gaps", 100, {}, {50, 50}},
      {"widest gap before a+30", 60, [](std::size_t i) { return i == 30 ? 900 : 100; }, {30, 30}},
      {"equal widest gaps at a+35 and a+42", 80, [](std::size_t i) { return i == 35 || i == 42 ? 900 : 100; },
       {42, 38}},
      {"a gap past a+50 is not looked at", 70, [](std::size_t i) { return i == 55 ? 9000 : 100; }, {50, 20}},
      // Overlapping cues must count 0, not wrap around into a huge gap.
      {"overlaps count 0", 60, [](std::size_t i) { return i == 40 ? 1 : -2500; }, {40, 20}},
  };
  for (const auto& c : cases) {
    const auto source = testing::cues(c.count, c.gap);
    const auto batches = translate::batches(refs(source));
    // Sizes alone would not show a cue that was repeated or swapped, so the numbers are walked
    // through as well, with `next` running on across the batches.
    EXPECT_EQ(testing::sizes(batches), c.sizes) << c.name;
    std::uint32_t next = 1;  // every cue once, in order
    for (const auto& b : batches)
      for (auto n : b) EXPECT_EQ(n, next++) << c.name;
  }
}

// A cue with a blank source text is left out, and the rewriting tasks also need Khmer text that
// already exists for the cue. The numbers come out in source order, whatever the order in `only`.
TEST(TranslatePlan, KeepsTheCuesOfOnlyWithTextAndKhmerInFileOrder) {
  const fs::path dir = temp_dir("Film");
  const fs::path out = dir / "film.km.srt";
  auto source = testing::cues(8);
  source[1].text = " \n ";  // cue 2 is blank
  // The Khmer file lists 7, 3 and 2 out of order and all at the same time, so its cues can be
  // matched by number alone. Cue 7 has no text and cue 2 has a blank source, which leaves cue 3
  // for Shorter.
  write_text(out, "7\n00:00:01,000 --> 00:00:02,000\n\n\n3\n00:00:01,000 --> 00:00:02,000\nក\n\n"
                  "2\n00:00:01,000 --> 00:00:02,000\nខ\n");

  struct Case {
    const char* name;
    Task task;
    // Unset means no restriction, while an empty list means no cues at all, so the two must stay
    // distinct.
    std::optional<std::vector<std::uint32_t>> only;
    fs::path out;
    std::vector<Batch> plan;
  };
  // Pointing `out` at a file that does not exist shows which task depends on it: Translate still
  // plans its seven cues, while Closer gets an empty plan and no error.
  const Case cases[] = {
      {"translate: all but the blank", Task::Translate, std::nullopt, out, {{1, 3, 4, 5, 6, 7, 8}}},
      {"only [5, 3] in file order", Task::Translate, std::vector<std::uint32_t>{5, 3}, out, {{3, 5}}},
      {"an empty only", Task::Translate, std::vector<std::uint32_t>{}, out, {}},
      {"translate does not read the Khmer file", Task::Translate, std::nullopt, dir / "none.srt",
       {{1, 3, 4, 5, 6, 7, 8}}},
      {"shorter: cues with Khmer (7 is empty, 2 is blank)", Task::Shorter, std::nullopt, out, {{3}}},
      {"closer without a Khmer file", Task::Closer, std::nullopt, dir / "none.srt", {}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.task = c.task;
    s.only = c.only;
    s.out = c.out;
    EXPECT_EQ(plan(source, s), c.plan) << c.name;
  }
}

// The ids are pinned as literals because a saved job is found on disk by its id. If the hash or
// its input changed, the same start would no longer find a paused run. The prefix is the same for
// the three tasks, and the twelve digits after it differ.
TEST(TranslateJobId, HashesBothPathsAndTheTask) {
  const fs::path source = "/Films/Night Market/night-market.en.srt";
  const fs::path out = "/Films/Night Market/night-market.km.srt";
  EXPECT_EQ(job_id(source, out, Task::Translate), "translate-799527d0cb15");
  EXPECT_EQ(job_id(source, out, Task::Shorter), "translate-1237e670160e");
  EXPECT_EQ(job_id(source, out, Task::Closer), "translate-6c58891646f4");
}

// Shorter carries a length budget whatever fit_length says, while Translate and Closer carry one
// when it is set. The line's present Khmer goes to Shorter and Closer, which rewrite it, and is
// withheld from Translate.
TEST(TranslateRequest, GivesKhmerBudgetsAndContextByTask) {
  // Cue 7 lasts 1500 ms: 12 units at the base rate of 8.0.
  const srt::Cue seven{7, 10'000, 11'500, 2, "Go home"};
  const srt::Cue six{6, 8'000, 9'000, std::nullopt, "Before"};
  // Khmer is known for the line as well as for the context cue, so an unset `km` under Translate
  // means it was left out, not that it was lacking.
  const std::map<std::uint32_t, std::string> km{{6, "ខ"}, {7, "ក"}};
  struct Case {
    Task task;
    bool fit_length;
    std::optional<std::string> km;
    std::optional<std::uint32_t> max_units;
  };
  const Case cases[] = {
      {Task::Translate, false, std::nullopt, std::nullopt},
      {Task::Translate, true, std::nullopt, 12},
      {Task::Shorter, false, "ក", 12},
      {Task::Closer, false, "ក", std::nullopt},
      {Task::Closer, true, "ក", 12},
  };
  for (const auto& c : cases) {
    for (const bool whole_scene : {false, true}) {
      // No rates are set here, so budgets fall back to the base rate.
      Settings s;
      s.options = testing::options(c.fit_length, whole_scene);
      const auto r = request(s, c.task, {&seven}, {&six}, km);
      const std::string name = std::string(translator::debug_name(c.task)) + (c.fit_length ? " fit" : "") +
                               (whole_scene ? " scene" : "");
      EXPECT_EQ(r.task, c.task) << name;
      EXPECT_EQ(r.fit_length, c.fit_length) << name;
      // ASSERT ends the test on a wrong size, since the checks below index lines[0].
      ASSERT_EQ(r.lines.size(), 1u) << name;
      EXPECT_EQ(r.lines[0].speaker, "S2") << name;
      EXPECT_EQ(r.lines[0].km, c.km) << name;
      EXPECT_EQ(r.lines[0].max_units, c.max_units) << name;
      // Without the scene the context has to be empty although a context cue was passed, and the
      // `continue` keeps context[0] from being read.
      if (!whole_scene) {
        EXPECT_TRUE(r.context.empty()) << name;
        continue;
      }
      // Context lines carry the known Khmer for every task, never a budget.
      ASSERT_EQ(r.context.size(), 1u) << name;
      EXPECT_EQ(r.context[0].km, "ខ") << name;
      EXPECT_FALSE(r.context[0].speaker) << name;
      EXPECT_FALSE(r.context[0].max_units) << name;
    }
  }
}

// A term is sent when it occurs in a line, ignoring case. A bracketed note after a space is not
// part of the search: "Phnom Penh (city)" is looked up as "Phnom Penh" and found in "PHNOM PENH".
TEST(TranslateRequest, SendsTheGlossaryTermsAndSpeakersTheLinesConcern) {
  Settings s;
  s.options = testing::options();
  // "Lotus(flower)" has no space before its bracket, so the bracket belongs to the term and "lotus
  // ponds" does not match it. "  (always)" has nothing left to search for without its note and is
  // sent anyway. "ẞtraße" against "ßtraße" needs case matching beyond ASCII.
  s.glossary = {{"Phnom Penh (city)", "ភ្នំពេញ"},  {"Lotus(flower)", "ឈូក"}, {"lotus", "ផ្កាឈូក"},
                {"  (always)", "ជានិច្ច"},       {"Mekong", "មេគង្គ"},  {"ẞtraße", "ផ្លូវ"}};
  s.speakers = {{"S1", "Dara"}, {"S2", "Sokha"}, {"S3", "Vanna"}};
  const srt::Cue line{4, 0, 1000, 1, "Welcome to PHNOM PENH and its lotus ponds, ßtraße 5."};
  const srt::Cue context{3, 0, 1000, 3, "On the Mekong."};

  // options() leaves whole_scene off, so the context cue contributes neither "Mekong" nor speaker
  // S3.
  const auto alone = request(s, Task::Translate, {&line}, {&context}, {});
  EXPECT_EQ(alone.glossary, (std::map<std::string, std::string>{{"Phnom Penh (city)", "ភ្នំពេញ"},
                                                                 {"lotus", "ផ្កាឈូក"},
                                                                 {"  (always)", "ជានិច្ច"},
                                                                 {"ẞtraße", "ផ្លូវ"}}));
  EXPECT_EQ(alone.speakers, (std::map<std::string, std::string>{{"S1", "Dara"}}));

  // With the scene, the context line counts too.
  s.options.whole_scene = true;
  const auto scene = request(s, Task::Translate, {&line}, {&context}, {});
  EXPECT_EQ(scene.glossary.count("Mekong"), 1u);
  EXPECT_EQ(scene.speakers, (std::map<std::string, std::string>{{"S1", "Dara"}, {"S3", "Vanna"}}));

  // Here the line holds the term with its bracket, in another case, so it is found.
  const srt::Cue lotus{5, 0, 1000, std::nullopt, "lotus(flower) tea"};
  EXPECT_EQ(request(s, Task::Translate, {&lotus}, {}, {}).glossary.count("Lotus(flower)"), 1u);
}

// The speakers file is found by the source's name and the timing file by the Khmer file's name. A
// missing source is an error, whereas a damaged speakers file or a missing timing file just leaves
// its part empty.
TEST(TranslateSettings, AreMadeFromTheSourceItsSpeakersAndTheVoiceTiming) {
  const fs::path dir = temp_dir("Film");
  const fs::path source = dir / "film.en.srt";
  const fs::path out = dir / "film.km.srt";
  write_text(source, srt::write(testing::cues(3)));
  write_text(dir / "film.en.speakers.json",
             R"({"S1":{"name":"Dara","gender":"female"},"S2":{"name":"Sokha"}})");
  write_text(dir / "film.km.voice-timing.json", R"({"default":8.93,"speakers":{"S1":11.07}})");

  const auto engine = translator::TranslatorChoice::gemini("gemini-3.5-flash");
  Settings s = Settings::make(source, out, engine, Task::Translate, std::nullopt, testing::options(true),
                              {{"Angkor", "អង្គរ"}});
  // Just the names are taken over; the gender in the file is not part of this map.
  EXPECT_EQ(s.speakers, (std::map<std::string, std::string>{{"S1", "Dara"}, {"S2", "Sokha"}}));
  EXPECT_EQ(s.rates.default_rate, 8.93);
  EXPECT_EQ(s.rates.speakers.at("S1"), 11.07);
  EXPECT_EQ(s.input_hash.size(), 64u);

  // Stored as the job holds it: keys in byte order, only as null; read back equal.
  json::Value value;
  to_json(value, s);
  const std::string text = json::compact(value);
  // rfind() with position 0 can match at the start alone, so this is a prefix check.
  EXPECT_EQ(text.rfind(R"({"engine":{"gemini":{"model":"gemini-3.5-flash"}},"glossary")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("glossary":{"Angkor":"អង្គរ"},"input_hash":")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("only":null,"options":{"fit_length":true,"from":"en","register":"spoken","whole_scene":false},"out":")"),
            std::string::npos)
      << text;
  // In byte order a "source" key would stand between "rates" and "speakers". The settings hold no
  // source path; the job keeps it among its inputs.
  EXPECT_NE(text.find(R"("rates":{"default":8.93,"speakers":{"S1":11.07}},"speakers":{"S1":"Dara","S2":"Sokha"},"task":"translate"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(json::read<Settings>(text), s);

  // A damaged speakers file and no timing file: no names, empty rates.
  write_text(dir / "film.en.speakers.json", "[1,2");
  fs::remove(dir / "film.km.voice-timing.json");
  const Settings bare = Settings::make(source, out, engine, Task::Shorter, std::vector<std::uint32_t>{2}, {}, {});
  EXPECT_TRUE(bare.speakers.empty());
  EXPECT_EQ(bare.rates, say::SpeechRates{});
  // find() must return 0, so the message has to begin with this text, not merely contain it.
  EXPECT_EQ(error_text([&] { Settings::make(dir / "gone.srt", out, engine, Task::Translate, {}, {}, {}); })
                .find("No such file"),
            0u);
}

// An unknown key is ignored and a missing `only` reads as unset, but a repeated key, a missing
// required key or a wrong type is refused, so a damaged job does not run on half-read settings.
TEST(TranslateSettings, RefuseMissingRepeatedAndMistypedKeys) {
  // The braces are left off so that cases can append a key. `input_hash` must stay last, because
  // one case drops it by cutting from its comma to the end.
  const std::string good =
      R"("engine":{"fixture":"/r.json"},"out":"/f/a.km.srt","task":"closer","options":{"from":"zh","register":"formal","fit_length":false,"whole_scene":true},"glossary":{},"rates":{},"speakers":{},"input_hash":"ab")";
  const Settings s = json::read<Settings>("{" + good + R"(,"unknown":1})");
  EXPECT_FALSE(s.only);
  EXPECT_EQ(s.task, Task::Closer);
  EXPECT_EQ(s.options, (Options{"zh", translator::Register::Formal, false, true}));

  // `error` is a fragment that may stand anywhere in the message.
  struct Case { std::string text; std::string error; };
  const Case cases[] = {
      {"{" + good + R"(,"task":"shorter"})", "duplicate field `task`"},
      {R"({"engine":{"fixture":"/r.json"},"out":"/a","task":"closer"})", "missing field `options`"},
      {"{" + good.substr(0, good.find(R"(,"input_hash")")) + "}", "missing field `input_hash`"},
      {R"({"engine":{"fixture":"/r.json"},"out":"/a","task":"closer","options":{"from":5,"register":"formal","fit_length":false,"whole_scene":true}})",
       "invalid type"},
      {"{" + good + R"(,"only":[1,-2]})", "invalid"},
  };
  for (const auto& c : cases) {
    const std::string text = error_text([&] { json::read<Settings>(c.text); });
    EXPECT_NE(text.find(c.error), std::string::npos) << c.text << " → " << text;
  }
}

// An unchanged start resumes an unfinished job with its progress and work files. A changed one
// rebuilds the job, which resets both but keeps the replies on the shelf. After a finished run the
// replies go too.
TEST(TranslateJob, ResumesAnUnchangedStartAndKeepsTheRepliesOfAnUnfinishedRebuiltOne) {
  const fs::path dir = temp_dir("Film");
  const fs::path source = dir / "film.en.srt";
  // 51 cues with equal pauses are cut into 50 and 1, the smallest count that needs two batches.
  write_text(source, srt::write(testing::cues(51)));
  write_text(dir / "film.km.voice-timing.json", R"({"default":8.93,"speakers":{"S1":7.1}})");
  const auto make = [&](std::map<std::string, std::string> glossary) {
    return Settings::make(source, dir / "film.km.srt", translator::TranslatorChoice::fixture(dir / "r.json"),
                          Task::Translate, std::nullopt, testing::options(), std::move(glossary));
  };

  const jobs::Job first = job(source, make({{"Angkor", "អង្គរ"}}));
  EXPECT_EQ(first.id, job_id(source, dir / "film.km.srt", Task::Translate));
  EXPECT_EQ(first.dir, dir);
  EXPECT_EQ(first.parts_total, 3u);  // two batches and the last part
  EXPECT_EQ(first.inputs, std::vector<fs::path>{source});
  // job() has saved the job by the time it returns, with the rates read from the timing file among
  // its settings.
  EXPECT_NE(read_text(jobs::Job::path(dir, first.id)).find("\"default\": 8.93"), std::string::npos);

  // Paid replies on the job's shelf; a batch's result, its retry's and the
  // Khmer file as the run found it in its work folder.
  const std::string key(32, 'a');
  const std::vector<std::string> replies = {"batch-000-reply-1-" + key + ".json", "batch-001-again-2-" + key + ".json"};
  const std::vector<std::string> derived = {"batch-000.json", "batch-001-again.json", "khmer-at-start.json"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> glossary;
    std::optional<std::vector<std::uint32_t>> only;
    jobs::JobState saved;
    // `resumed` covers the progress, the state and the files in the work folder; `replies_kept`
    // covers the shelf.
    bool resumed, replies_kept;
  };
  const std::map<std::string, std::string> same = {{"Angkor", "អង្គរ"}}, changed = {{"Angkor", "អង្គរវត្ត"}};
  const Case cases[] = {
      {"the same start of a paused run", same, std::nullopt, jobs::JobState::Paused, true, true},
      {"a changed start of a paused run", changed, std::nullopt, jobs::JobState::Paused, false, true},
      {"a changed start of a failed run", changed, std::nullopt, jobs::JobState::Failed, false, true},
      {"a run of some cues over a paused run", same, std::vector<std::uint32_t>{3}, jobs::JobState::Paused, true, true},
      // Its replies are in the file it wrote: the start asks again.
      {"the same start of a finished run", same, std::nullopt, jobs::JobState::Done, false, false},
  };
  for (const Case& c : cases) {
    // The cases share one folder, and the one before may have rebuilt the job, so the whole run is
    // set up again from the first settings and then saved in the state this case needs.
    jobs::Job saved = jobs::Job::resume_or_new(dir, first.id, Tool::Translate, {source}, json::Value(first.settings), 3);
    saved.state = c.saved;
    saved.parts_done = 1;
    saved.save();
    for (const std::string& name : replies) saved.shelf().keep(name, "{}");
    for (const std::string& name : derived) write_text(saved.work_dir() / name, R"({"1":"old"})");

    Settings settings = make(c.glossary);
    settings.only = c.only;
    const std::string id = run_id(source, settings);
    // A run limited to some cues gets an id of its own. Starting it therefore leaves the paused
    // whole run untouched, which is why that case expects everything to be kept.
    EXPECT_EQ(id == first.id, !c.only) << c.name;
    const jobs::Job started = job(source, settings, id);
    EXPECT_EQ(started.id, id) << c.name;

    // Loaded from disk by the whole run's id, since `started` may be a different job.
    const jobs::Job whole = jobs::Job::load(jobs::Job::path(dir, first.id));
    EXPECT_EQ(whole.parts_done == 1 && whole.state == c.saved, c.resumed) << c.name;
    for (const std::string& name : replies)
      EXPECT_EQ(saved.shelf().has(name), c.replies_kept) << c.name << ": " << name;
    // A new run notes the Khmer lines it finds afresh.
    for (const std::string& name : derived)
      EXPECT_EQ(fs::exists(saved.work_dir() / name) && read_text(saved.work_dir() / name) == R"({"1":"old"})", c.resumed)
          << c.name << ": " << name;
    // Together with the check above, this shows that a rebuilt job writes the file anew: it exists
    // but no longer has the old content.
    EXPECT_TRUE(fs::exists(saved.work_dir() / "khmer-at-start.json")) << c.name;
  }

  // Nothing to translate: the last part alone.
  write_text(source, "1\n00:00:01,000 --> 00:00:02,000\n \n");
  EXPECT_EQ(job(source, make({})).parts_total, 1u);
  // The settings come from `source`, which still exists, so the error is raised by job() itself
  // when it reads the missing file.
  EXPECT_EQ(error_text([&] { job(dir / "gone.srt", make({})); }).find("No such file"), 0u);
}

}  // namespace
}  // namespace varnelle::translate
