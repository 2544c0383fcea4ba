#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <numeric>
#include <set>
#include <stop_token>
#include <thread>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/jobs/control.hpp"
#include "core/jobs/run.hpp"
#include "core/jobs/running.hpp"
#include "core/kinds.hpp"
#include "core/library/hashes.hpp"
#include "core/engines/text/fixture.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/job.hpp"
#include "core/translate/result.hpp"
#include "core/translate/sources.hpp"
#include "core/translate/start.hpp"
#include "fakes/fake_claude.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/gemini_translator.hpp"
#include "support/kept.hpp"
#include "support/disk_calls.hpp"
#include "support/file_limit.hpp"
#include "support/files.hpp"
#include "support/stale.hpp"
#include "support/temp_home.hpp"

namespace varnelle::translate::job_test {
namespace {
namespace fs = std::filesystem;
using translator::Task;
using varnelle::testing::read_text;
using varnelle::testing::temp_dir;
using varnelle::testing::write_text;

bool logged(const jobs::Job& job, const std::string& text) {
  return std::any_of(job.log_lines.begin(), job.log_lines.end(), [&](const jobs::LogLine& l) { return l.text == text; });
}

// The replies kept on the job's shelf for attempt `name`
// ("batch-000-reply-1"), one for each request it was asked with.
std::vector<fs::path> replies(const jobs::Job& job, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(job.shelf().dir(), ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() == name.size() + 38 && file.starts_with(name + "-") && file.ends_with(".json"))
      found.push_back(entry.path());
  }
  return found;
}

// A film folder with a source subtitle file and the notes its jobs report.
struct Film {
  fs::path dir = temp_dir("Film");
  fs::path source = dir / "film.en.srt";
  fs::path out = dir / "film.km.srt";
  std::vector<std::string> notes;
  std::function<void(const jobs::Job&)> on_report;
  jobs::Report report = [this](const jobs::Job& j) {
    notes.push_back(j.note);
    if (on_report) on_report(j);
  };

  explicit Film(const std::vector<srt::Cue>& cues) {
    fill_kinds();
    write_text(source, srt::write(cues));
  }

  jobs::Job start(const translator::TranslatorChoice& engine, Task task = Task::Translate) {
    return job(source, Settings::make(source, out, engine, task, std::nullopt, testing::options(), {}));
  }
  jobs::Job run(jobs::Job job, std::stop_source stop = {}) {
    return jobs::run(std::move(job), jobs::PauseSignal(stop.get_token()), report);
  }
};

TEST(TranslateJobLoop, TranslatesBatchByBatchAndTriesTheFailedOnesAgain) {
  // Widest pauses before cues 43 and 88: batches 1–42, 43–87 and 88–120.
  Film film(testing::cues(120, [](std::size_t i) { return i == 42 || i == 87 ? 900 : 100; }));
  std::map<std::uint32_t, std::string> km;
  for (std::uint32_t n = 1; n <= 120; ++n) km[n] = "ក";
  km[5] = "привет";                 // another script: unusable
  km.erase(50);                     // missing: the whole reply is refused
  km[10].clear();
  for (int i = 0; i < 30; ++i) km[10] += "ក";  // 30 units: too long to say in its 2 s
  const auto engine = translator::TranslatorChoice::fixture(testing::replay(film.dir / "replay.json", km));

  const jobs::Job started = film.start(engine);
  EXPECT_EQ(started.parts_total, 4u);
  const jobs::Job done = film.run(started);
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");

  const fs::path work = done.work_dir();
  for (const char* name : {"batch-000.json", "batch-001.json", "batch-002.json"}) EXPECT_TRUE(fs::exists(work / name)) << name;
  for (const char* name : {"batch-000-reply-1", "batch-000-reply-2", "batch-000-again-1", "batch-001-reply-1",
                           "batch-001-reply-2", "batch-001-again-2", "batch-002-reply-1"})
    EXPECT_EQ(replies(done, name).size(), 1u) << name;
  EXPECT_TRUE(replies(done, "batch-002-reply-2").empty());  // one usable reply: one request
  EXPECT_TRUE(replies(done, "batch-002-again-1").empty());

  EXPECT_NE(std::find(film.notes.begin(), film.notes.end(), "Translating cues 1\u201342 (batch 1 of 3)"), film.notes.end());
  EXPECT_NE(std::find(film.notes.begin(), film.notes.end(), "Writing the file"), film.notes.end());

  // The Cyrillic line is asked again alone, and fails with its own reason.
  EXPECT_TRUE(logged(done, "1 of the lines for cues 1\u201342 unusable, attempt 1 of 2"));
  EXPECT_EQ(engine.parse(read_text(replies(done, "batch-000-reply-2").at(0))), (translator::Pairs{{5, "привет"}}));
  // The batch missing cue 50 is refused twice; its part still succeeds.
  EXPECT_TRUE(logged(done, "Reply for cues 43\u201387 rejected, attempt 2 of 2: the cue numbers did not match the "
                           "request: missing cue 50"));
  EXPECT_TRUE(logged(done, "Part 2 of 4 finished"));
  EXPECT_TRUE(logged(done, "Trying 1 of cues 1\u201342 again: they failed earlier."));
  EXPECT_TRUE(logged(done, "Trying 45 of cues 43\u201387 again: they failed earlier."));

  const auto result = load_result(work, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->lines.size(), 41u);
  EXPECT_EQ(result->failed, (std::map<std::uint32_t, std::string>{
                                {5, "The translator's reply was rejected twice: the line has `п`, which is not Khmer script"}}));
  EXPECT_EQ(load_result(work, 1)->failed.at(43),
            "The translator's reply was rejected twice: the cue numbers did not match the request: missing cue 50");

  EXPECT_TRUE(logged(done, "120 cues written, 46 failed, 1 too long to say in time"));
  EXPECT_EQ(done.problems, 47u);
  EXPECT_EQ(done.output, film.out);
  const auto written = read_km(film.out);
  EXPECT_EQ(written.at(1), "ក");
  EXPECT_EQ(written.count(5) ? written.at(5) : "", "");
  EXPECT_EQ(State::load(film.out).failed.size(), 46u);

  // A shorter run only proposes: the Khmer file keeps its bytes and time.
  const std::string bytes = read_text(film.out);
  const auto time = fs::last_write_time(film.out);
  const jobs::Job shorter = film.run(film.start(engine, Task::Shorter));
  ASSERT_EQ(shorter.state, jobs::JobState::Done) << shorter.error.value_or("");
  EXPECT_TRUE(logged(shorter, "74 shorter lines proposed, 0 failed"));
  EXPECT_EQ(read_text(film.out), bytes);
  EXPECT_EQ(fs::last_write_time(film.out), time);
  const std::string proposals = read_text(work_file(film.out, ".proposals.json"));
  EXPECT_EQ(proposals.rfind(R"({"1":"ក","2":"ក",)", 0), 0u) << proposals;
}

TEST(TranslateJobLoop, EndsAtTheStartWhenTheSourceChangedWhilePaused) {
  Film film(testing::cues(3));
  const auto engine = translator::TranslatorChoice::fixture(testing::replay(film.dir / "r.json", {}));
  std::stop_source paused;
  paused.request_stop();
  const jobs::Job job = film.run(film.start(engine), paused);
  ASSERT_EQ(job.state, jobs::JobState::Paused);

  write_text(film.source, srt::write(testing::cues(4)));
  const jobs::Job resumed = film.run(jobs::Job::load(jobs::Job::path(film.dir, job.id)));
  EXPECT_EQ(resumed.state, jobs::JobState::Failed);
  EXPECT_EQ(resumed.error, "film.en.srt changed since this job started. Start the translation again.");
}

TEST(TranslateJobLoop, ASourceEditedWhileTheJobRunsLeavesTheKhmerFileOutOfDate) {
  std::vector<srt::Cue> cues = testing::cues(3);
  Film film(cues);
  write_text(film.dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  const auto engine =
      translator::TranslatorChoice::fixture(testing::replay(film.dir / "r.json", {{1, "ក"}, {2, "ខ"}, {3, "គ"}}));
  // The job has read the source; once its one batch is answered, cue 2 is edited.
  cues[1].text = "Line 2, said otherwise";
  film.on_report = [&](const jobs::Job& j) {
    if (j.parts_done == 1) write_text(film.source, srt::write(cues));
  };
  const jobs::Job done = film.run(film.start(engine));
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_EQ(varnelle::testing::stale_inputs(film.dir, "film.km.srt"), (std::vector<std::string>{"film.en.srt"}));
}

TEST(TranslateJobLoop, WritesTheKhmerFileEvenWithNothingToSend) {
  Film film({{1, 0, 1000, std::nullopt, " "}, {2, 1000, 2000, 1, ""}});
  const auto engine = translator::TranslatorChoice::fixture(film.dir / "none.json");
  const jobs::Job started = film.start(engine);
  EXPECT_EQ(started.parts_total, 1u);
  const jobs::Job done = film.run(started);
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_TRUE(logged(done, "2 cues written, 0 failed, 0 too long to say in time"));
  EXPECT_EQ(State::load(film.out).snapshot.size(), 2u);
}

// The tool's answer with `lines` ({"n":…,"km":…} objects) as its lines.
std::string claude_reply(const std::string& lines) {
  return R"({"is_error":false,"result":"","structured_output":{"lines":[)" + lines + "]}}";
}

TEST(TranslateJobLoop, APauseDuringTheSecondAttemptPaysOnlyForThatAttemptAgain) {
  fakes::FakeClaude claude(temp_dir("bin"));
  fakes::ScopedEnv bin("VARNELLE_BIN_DIR", claude.dir().string());
  // Cue 2 comes back in another script: attempt 2 asks for it alone.
  claude.answer(claude_reply(R"({"n":1,"km":"ក"},{"n":2,"km":"ж"},{"n":3,"km":"គ"})"));
  Film film(testing::cues(3));
  const auto engine = translator::TranslatorChoice::claude("sonnet");

  // The second run of the tool hangs until the pause kills it.
  int sending = 0;
  film.on_report = [&](const jobs::Job& j) {
    if (j.note.rfind("Translating", 0) == 0 && ++sending == 2) claude.answer("", "", 0, true);
  };
  std::stop_source pause;
  std::jthread pauser([&](std::stop_token done) {
    while (!done.stop_requested() && claude.runs() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pause.request_stop();
  });
  const jobs::Job paused = film.run(film.start(engine), pause);
  pauser.request_stop();
  ASSERT_EQ(paused.state, jobs::JobState::Paused) << paused.error.value_or("");
  EXPECT_TRUE(logged(paused, "Paused during part 1"));
  EXPECT_EQ(claude.runs(), 2);
  EXPECT_EQ(replies(paused, "batch-000-reply-1").size(), 1u);
  EXPECT_TRUE(replies(paused, "batch-000-reply-2").empty());

  // The same start resumes: attempt 1 is read from disk, attempt 2 is sent.
  film.on_report = {};
  claude.answer(claude_reply(R"({"n":2,"km":"ខ"})"));
  const jobs::Job resumed = film.start(engine);
  EXPECT_EQ(resumed.state, jobs::JobState::Paused);
  const jobs::Job done = film.run(resumed);
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_TRUE(logged(done, "Using the reply for cues 1\u20133 saved earlier. Nothing was sent again."));
  EXPECT_EQ(claude.runs(), 3);
  EXPECT_EQ(read_km(film.out), (std::map<std::uint32_t, std::string>{{1, "ក"}, {2, "ខ"}, {3, "គ"}}));
}

TEST(TranslateJobLoop, AKhmerLineEditedWhileAShorterRunIsPausedIsAskedAboutAfresh) {
  // Goes on after the edit from the jobs list (resume) or from the screen (start).
  for (const bool resume : {true, false}) {
    fakes::FakeClaude claude(temp_dir("bin"));
    fakes::ScopedEnv bin("VARNELLE_BIN_DIR", claude.dir().string());
    Film film(testing::cues(3));
    write_text(film.out, srt::write({{1, 1000, 3000, 1, "កកកក"}, {2, 3100, 5100, std::nullopt, "ខខខខ"},
                                     {3, 5200, 7200, 1, "គគគគ"}}));
    const auto engine = translator::TranslatorChoice::claude("sonnet");
    claude.answer(claude_reply(R"({"n":1,"km":"ក"},{"n":2,"km":"ខ"},{"n":3,"km":"គ"})"));
    std::stop_source pause;
    film.on_report = [&](const jobs::Job& j) {
      if (j.parts_done == 1) pause.request_stop();  // the batch is answered, the proposals not yet written
    };
    const jobs::Job paused = film.run(film.start(engine, Task::Shorter), pause);
    ASSERT_EQ(paused.state, jobs::JobState::Paused) << paused.error.value_or("");
    ASSERT_EQ(claude.runs(), 1);

    // The user rewrites line 2 and empties line 3 in the editor meanwhile.
    save(film.out, {{2, "ខ្មែរថ្មី", true}, {3, "", true}});
    film.on_report = {};
    claude.answer(claude_reply(R"({"n":1,"km":"ក"},{"n":2,"km":"ខ្មែ"})"));
    const jobs::Job job = resume ? jobs::Job::load(jobs::Job::path(film.dir, paused.id)) : film.start(engine, Task::Shorter);
    const jobs::Job done = film.run(job);
    ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");

    // One new request, about the lines as they now stand; nothing for the emptied one.
    EXPECT_EQ(claude.runs(), 2) << resume;
    EXPECT_NE(claude.input().find("ខ្មែរថ្មី"), std::string::npos) << resume;
    EXPECT_EQ(claude.input().find("គគគគ"), std::string::npos) << resume;
    EXPECT_EQ(read_text(work_file(film.out, ".proposals.json")), R"({"1":"ក","2":"ខ្មែ"})") << resume;
    // The first reply answers the lines as they were: kept, and not read.
    EXPECT_EQ(replies(done, "batch-000-reply-1").size(), 2u) << resume;
    EXPECT_EQ(done.parts_total, 2u);
    EXPECT_TRUE(logged(done, "2 shorter lines proposed, 0 failed")) << resume;
    EXPECT_EQ(logged(done, "film.km.srt changed since this job started, so it starts afresh."), resume);
  }
}

// Whether the run asked the translator about cues `label` ("1–50").
bool sent(const Film& film, const std::string& label) {
  return std::any_of(film.notes.begin(), film.notes.end(),
                     [&](const std::string& note) { return note.rfind("Translating cues " + label + " ", 0) == 0; });
}

// A whole-file run of 60 cues (batches 1–50 and 51–60) paused once its first
// batch is answered.
jobs::Job paused_after_batch_one(Film& film, const translator::TranslatorChoice& engine) {
  std::stop_source pause;
  film.on_report = [&](const jobs::Job& j) {
    if (j.parts_done == 1) pause.request_stop();
  };
  jobs::Job paused = film.run(film.start(engine), pause);
  film.on_report = {};
  return paused;
}

std::map<std::uint32_t, std::string> all(const std::string& km) {
  std::map<std::uint32_t, std::string> lines;
  for (std::uint32_t n = 1; n <= 60; ++n) lines[n] = km;
  return lines;
}

TEST(TranslateJobLoop, AStartAfterAPauseAsksOnlyWhatItHasNoReplyFor) {
  // What comes between the pause and the next start of the whole file.
  struct Case {
    const char* name;
    std::function<void(Film&, const translator::TranslatorChoice&, const jobs::Job& paused)> meanwhile;
    std::function<void(Settings&)> change;  // of the whole file's next start
    bool batch_one_again;
  };
  const Case cases[] = {
      {"a run of cue 3",
       [](Film& film, const translator::TranslatorChoice& engine, const jobs::Job&) {
         const Settings some = Settings::make(film.source, film.out, engine, Task::Translate,
                                              std::vector<std::uint32_t>{3}, testing::options(), {});
         const jobs::Job done = film.run(job(film.source, some, run_id(film.source, some)));
         ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
       },
       {}, false},
      {"a glossary term of the second batch only", {},
       [](Settings& s) { s.glossary = {{"Line 55", "ខ្សែ ៥៥"}}; }, false},
      {"another register", {}, [](Settings& s) { s.options.style = translator::Register::Formal; }, true},
      {"Start over",
       [](Film& film, const translator::TranslatorChoice&, const jobs::Job& paused) {
         jobs::Running running;
         jobs::discard(running, film.dir, paused.id);
       },
       {}, false},
  };
  for (const Case& c : cases) {
    Film film(testing::cues(60));
    const auto engine = translator::TranslatorChoice::fixture(testing::replay(film.dir / "replay.json", all("ក")));
    const jobs::Job paused = paused_after_batch_one(film, engine);
    ASSERT_EQ(paused.state, jobs::JobState::Paused) << c.name << ": " << paused.error.value_or("");
    ASSERT_EQ(paused.parts_done, 1u) << c.name;
    if (c.meanwhile) c.meanwhile(film, engine, paused);

    film.notes.clear();
    Settings settings = Settings::make(film.source, film.out, engine, Task::Translate, std::nullopt, testing::options(), {});
    if (c.change) c.change(settings);
    const jobs::Job done = film.run(job(film.source, settings));
    ASSERT_EQ(done.state, jobs::JobState::Done) << c.name << ": " << done.error.value_or("");
    EXPECT_EQ(sent(film, "1\u201350"), c.batch_one_again) << c.name;
    EXPECT_TRUE(sent(film, "51\u201360")) << c.name;
    // The reply a changed request made worthless for this run stays on disk.
    EXPECT_EQ(replies(done, "batch-000-reply-1").size(), c.batch_one_again ? 2u : 1u) << c.name;
    EXPECT_EQ(read_km(film.out).at(60), "ក") << c.name;
  }
}

// A glossary saved after a run changes the question of each batch whose
// lines hold one of its terms: the run after it asks that batch again and
// writes the term's Khmer; a batch without the term is answered from the
// reply already paid for.
TEST(TranslateJobLoop, AGlossaryTermChangesTheQuestionOfTheBatchesThatHoldIt) {
  fakes::GeminiTranslator gemini;
  gemini.answer("ក");
  Film film(testing::cues(60));
  const jobs::Job first = film.run(film.start(gemini.engine()));
  ASSERT_EQ(first.state, jobs::JobState::Done) << first.error.value_or("");
  ASSERT_EQ(gemini.asked(), 2u);

  film.notes.clear();
  const Settings with_term = Settings::make(film.source, film.out, gemini.engine(), Task::Translate, std::nullopt,
                                            testing::options(), {{"Line 55", "ខ្សែ"}});
  const jobs::Job done = film.run(job(film.source, with_term));
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_FALSE(sent(film, "1\u201350"));
  EXPECT_TRUE(sent(film, "51\u201360"));
  EXPECT_EQ(gemini.asked(), 3u);
  const auto written = read_km(film.out);
  EXPECT_EQ(written.at(55), "ក ខ្សែ");
  EXPECT_EQ(written.at(54), "ក");
}

// "Translate only those 60 cues", paused once cues 1–50 are answered; then
// "Retranslate this cue" on cue 58, run to its end; then the 60 cues asked
// for again. The run of one cue has a record of its own: the paused run is
// still there to resume, and the batch it was answered is not asked again.
TEST(TranslateJobLoop, ARunOfOneCueLeavesAPausedRunOfOtherCuesItsRecordAndItsReplies) {
  fakes::GeminiTranslator gemini;
  gemini.answer("ក");
  Film film(testing::cues(80));
  const auto only = [&](std::vector<std::uint32_t> cues) {
    return Settings::make(film.source, film.out, gemini.engine(), Task::Translate, std::move(cues),
                          testing::options(), {});
  };
  std::vector<std::uint32_t> first_sixty(60);
  std::iota(first_sixty.begin(), first_sixty.end(), 1u);
  const Settings those = only(first_sixty);

  std::stop_source pause;
  film.on_report = [&](const jobs::Job& j) {
    if (j.parts_done == 1) pause.request_stop();
  };
  const jobs::Job paused = film.run(job(film.source, those, run_id(film.source, those)), pause);
  film.on_report = {};
  ASSERT_EQ(paused.state, jobs::JobState::Paused) << paused.error.value_or("");
  ASSERT_EQ(paused.parts_done, 1u);

  const Settings one = only({58});
  const jobs::Job cue = film.run(job(film.source, one, run_id(film.source, one)));
  ASSERT_EQ(cue.state, jobs::JobState::Done) << cue.error.value_or("");
  EXPECT_NE(cue.id, paused.id);
  EXPECT_EQ(jobs::Job::load(jobs::Job::path(film.dir, paused.id)).state, jobs::JobState::Paused);

  const jobs::Job resumed = job(film.source, those, run_id(film.source, those));
  EXPECT_EQ(resumed.id, paused.id);
  EXPECT_EQ(resumed.parts_done, 1u);
  const jobs::Job done = film.run(resumed);
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_EQ(gemini.asked_for(1), 1);   // cues 1–50, once
  EXPECT_EQ(gemini.asked_for(58), 2);  // alone, then with cues 51–60
  EXPECT_EQ(gemini.asked(), 3u);
  const auto km = read_km(film.out);
  EXPECT_EQ(std::count_if(km.begin(), km.end(), [](const auto& line) { return line.second == "ក"; }), 60);
}

// "Translate only those 60 cues" is paused, then cue 58 is retranslated
// alone, then "Translate only those 59 cues" starts: a run of its own, which
// sends nothing the paused run was answered, and whose answers the paused
// run's resume reads in turn. The two runs ask cues 1–50 alike, 51–60 not.
TEST(TranslateJobLoop, ARunOfOtherCuesAsksNothingAPausedRunOfTheFileKeptNorDoesItsResume) {
  struct Case {
    const char* name;
    int parts_before_pause;  // of the 60 cues' run
  };
  const Case cases[] = {{"paused in its second batch", 1}, {"paused before its first", 0}};
  for (const Case& c : cases) {
    fakes::GeminiTranslator gemini;
    gemini.answer("ក");
    Film film(testing::cues(80));
    const auto only = [&](std::vector<std::uint32_t> cues) {
      const Settings settings = Settings::make(film.source, film.out, gemini.engine(), Task::Translate,
                                               std::move(cues), testing::options(), {});
      return job(film.source, settings, run_id(film.source, settings));
    };
    std::vector<std::uint32_t> sixty(60);
    std::iota(sixty.begin(), sixty.end(), 1u);
    std::vector<std::uint32_t> fifty_nine = sixty;
    std::erase(fifty_nine, 58u);

    std::stop_source pause;
    if (c.parts_before_pause == 0) pause.request_stop();
    film.on_report = [&](const jobs::Job& j) {
      if (static_cast<int>(j.parts_done) == c.parts_before_pause) pause.request_stop();
    };
    const jobs::Job paused = film.run(only(sixty), pause);
    film.on_report = {};
    ASSERT_EQ(paused.state, jobs::JobState::Paused) << c.name << ": " << paused.error.value_or("");
    ASSERT_EQ(film.run(only({58})).state, jobs::JobState::Done) << c.name;

    const jobs::Job newer = film.run(only(fifty_nine));
    ASSERT_EQ(newer.state, jobs::JobState::Done) << c.name << ": " << newer.error.value_or("");
    EXPECT_NE(newer.id, paused.id) << c.name;
    EXPECT_EQ(logged(newer, "Using the reply for cues 1\u201350 saved earlier. Nothing was sent again."),
              c.parts_before_pause == 1)
        << c.name;
    EXPECT_EQ(jobs::Job::load(jobs::Job::path(film.dir, paused.id)).state, jobs::JobState::Paused) << c.name;

    const jobs::Job resumed = film.run(jobs::Job::load(jobs::Job::path(film.dir, paused.id)));
    ASSERT_EQ(resumed.state, jobs::JobState::Done) << c.name << ": " << resumed.error.value_or("");
    EXPECT_EQ(logged(resumed, "Using the reply for cues 1\u201350 saved earlier. Nothing was sent again."),
              c.parts_before_pause == 0)
        << c.name;
    EXPECT_EQ(gemini.asked_for(1), 1) << c.name;   // cues 1–50, once
    EXPECT_EQ(gemini.asked_for(58), 2) << c.name;  // alone, then with cues 51–60
    EXPECT_EQ(gemini.asked(), 4u) << c.name;       // 1–50, 58, 51–60 without 58, 51–60
    // Nothing moved: each reply lies on the shelf of the run that asked it.
    EXPECT_EQ(replies(resumed, "batch-000-reply-1").size(), c.parts_before_pause == 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(replies(newer, "batch-000-reply-1").size(), c.parts_before_pause == 1 ? 0u : 1u) << c.name;
  }
}

// A run an earlier version of the studio left unfinished kept its replies in
// the work folder, keyed by 16 hex digits of the request and the translator,
// as those versions sent it (a shorter line's with "fit to length" when it
// was on): the one that answers the request is used, nothing is sent again,
// and a rebuild for another request leaves it in place.
TEST(TranslateJobLoop, AReplyAnEarlierVersionKeptInTheWorkFolderIsUsed) {
  struct Case {
    const char* name;
    Task task;
    bool rebuilt;
  };
  const Case cases[] = {{"translated", Task::Translate, false},
                        {"translated, then asked otherwise", Task::Translate, true},
                        {"shorter, with \"fit to length\" on", Task::Shorter, false}};
  for (const Case& c : cases) {
    Film film(testing::cues(3));
    if (c.task == Task::Shorter) {
      std::vector<srt::Cue> km = testing::cues(3);
      for (srt::Cue& cue : km) cue.text = "គ";
      write_text(film.out, srt::write(km));
    }
    const fs::path replay = film.dir / "replay.json";
    const auto engine = translator::TranslatorChoice::fixture(testing::replay(replay, all("ខ")));
    jobs::Job job = translate::job(
        film.source, Settings::make(film.source, film.out, engine, c.task, std::nullopt, testing::options(true), {}));
    const std::vector<srt::Cue> cues = read_srt(film.source);
    CueRefs refs;
    for (const srt::Cue& cue : cues) refs.push_back(&cue);
    translator::Request req = request(Parts(job).settings(), c.task, refs, {}, read_km(film.out));
    req.fit_length = true;  // as those versions sent every request of a run with it on
    const std::string key = digest::sha256_hex("[" + translator::compact(req) + "," +
                                               json::compact(json::Ordered(engine)) + "]")
                                .substr(0, 16);
    const fs::path earlier = job.work_dir() / fmt::format("batch-000-reply-1-{}.json", key);
    write_text(earlier, translator::Fixture(replay).translate(req, varnelle::testing::Nowhere().kept(), {}));
    testing::replay(replay, all("ក"));  // what the translator says if it is asked now

    if (c.rebuilt) {
      Settings formal = Settings::make(film.source, film.out, engine, c.task, std::nullopt, testing::options(true), {});
      formal.options.style = translator::Register::Formal;
      job = translate::job(film.source, formal);
    }
    const jobs::Job done = film.run(job);
    ASSERT_EQ(done.state, jobs::JobState::Done) << c.name << ": " << done.error.value_or("");
    if (c.task == Task::Translate) {
      EXPECT_EQ(read_km(film.out).at(1), c.rebuilt ? "ក" : "ខ") << c.name;
    }
    EXPECT_EQ(logged(done, "Using the reply for cues 1\u20133 saved earlier. Nothing was sent again."), !c.rebuilt)
        << c.name;
    EXPECT_TRUE(fs::exists(earlier)) << c.name;
  }
}

TEST(TranslateJobLoop, KeepsTheLinesChangedInTheFileAfterTheRunBegan) {
  Film film(testing::cues(60));
  const fs::path replay = film.dir / "replay.json";
  const auto engine = translator::TranslatorChoice::fixture(testing::replay(replay, all("ក")));
  ASSERT_EQ(film.run(film.start(engine)).state, jobs::JobState::Done);

  // Edited before the whole file is run again: the run's line replaces it.
  save(film.out, {{10, "មុន", true}});
  testing::replay(replay, all("ខ"));
  ASSERT_EQ(paused_after_batch_one(film, engine).state, jobs::JobState::Paused);

  // While it is paused: cue 55 is edited, and cue 3 translated again alone.
  save(film.out, {{55, "កែ", true}});
  testing::replay(replay, all("គ"));
  const Settings some = Settings::make(film.source, film.out, engine, Task::Translate, std::vector<std::uint32_t>{3},
                                       testing::options(), {});
  ASSERT_EQ(film.run(job(film.source, some, run_id(film.source, some))).state, jobs::JobState::Done);

  testing::replay(replay, all("ខ"));
  const jobs::Job done = film.run(film.start(engine));
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  const auto km = read_km(film.out);
  EXPECT_EQ(km.at(3), "គ");
  EXPECT_EQ(km.at(55), "កែ");
  EXPECT_EQ(km.at(10), "ខ");
  EXPECT_EQ(km.at(56), "ខ");
  EXPECT_TRUE(logged(done, "Kept 2 lines changed in film.km.srt after this run began, instead of the run's: cues 3, 55."));
  const State state = State::load(film.out);
  EXPECT_EQ(state.edited, (std::set<std::uint32_t>{55}));
  EXPECT_EQ(state.snapshot.size(), 60u);
}

// A start saves the run's record and notes the Khmer lines it found with it:
// a line edited after that, before the run first goes on (the studio was
// killed in between), is one the run keeps.
TEST(TranslateJobLoop, ALineEditedBeforeAStartedRunFirstGoesOnIsKept) {
  Film film(testing::cues(60));
  const fs::path replay = film.dir / "replay.json";
  const auto engine = translator::TranslatorChoice::fixture(testing::replay(replay, all("ក")));
  ASSERT_EQ(film.run(film.start(engine)).state, jobs::JobState::Done);

  testing::replay(replay, all("ខ"));
  const std::string id = film.start(engine).id;
  save(film.out, {{7, "កែ", true}});
  const jobs::Job done = film.run(jobs::Job::load(jobs::Job::path(film.dir, id)));
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_EQ(read_km(film.out).at(7), "កែ");
  EXPECT_EQ(read_km(film.out).at(8), "ខ");
  EXPECT_TRUE(logged(done, "Kept 1 line changed in film.km.srt after this run began, instead of the run's: cue 7."));
  EXPECT_EQ(State::load(film.out).edited, std::set<std::uint32_t>{7});
}

// The disk fills as a batch's reply arrives: the reply is held, the job
// fails saying so, and a resume in the same process (once space is freed)
// saves it and sends nothing. The job runs while files may not grow past
// 16 KB; the reply is longer, as a long film's batch is.
TEST(TranslateJobLoop, AReplyTheDiskRefusesIsHeldAndTheResumeSendsNothing) {
  fakes::GeminiTranslator gemini;
  gemini.answer("ក");
  gemini.pad(32 * 1024);
  Film film(testing::cues(3));
  const jobs::Job started = film.start(gemini.engine());
  const fs::path record = jobs::Job::path(film.dir, started.id);
  const std::string seen = varnelle::testing::answer_within(16 * 1024, [&](const std::function<void()>& room) {
    const jobs::Job failed = film.run(started);
    const jobs::Job saved = jobs::Job::load(record);
    room();  // space freed
    const jobs::Job resumed = film.run(jobs::Job::load(record));
    return fmt::format("{}, saved {}: {}\n{}, {}", jobs::state_name(failed.state), jobs::state_name(saved.state),
                       failed.error.value_or(""), jobs::state_name(resumed.state),
                       logged(resumed, "Using the reply for cues 1\u20133 saved earlier. Nothing was sent again."));
  });
  EXPECT_EQ(seen,
            "failed, saved failed: The reply for cues 1\u20133 could not be saved, so it is held and is not paid for "
            "again: free some space and resume before quitting the studio. The disk said: File too large (os error "
            "27)\ndone, true");
  EXPECT_EQ(gemini.asked(), 1u);
  EXPECT_EQ(replies(started, "batch-000-reply-1").size(), 1u);
  EXPECT_EQ(read_km(film.out), (std::map<std::uint32_t, std::string>{{1, "ក"}, {2, "ក"}, {3, "ក"}}));
}

// The film's first translation, paused after batch 1; cue 5 translated
// again alone and Khmer cues 20 and 57 edited by hand meanwhile; then the run
// resumed. The three lines stay, and what the Translate screen is told shows
// no cue changed in the source, since none was.
TEST(TranslateJobLoop, LinesKeptAtTheFinishKeepTheirSnapshot) {
  Film film(testing::cues(60));
  write_text(film.dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  const fs::path replay = film.dir / "replay.json";
  const auto engine = translator::TranslatorChoice::fixture(testing::replay(replay, all("ក")));
  ASSERT_EQ(paused_after_batch_one(film, engine).state, jobs::JobState::Paused);

  testing::replay(replay, all("គ"));
  const Settings some = Settings::make(film.source, film.out, engine, Task::Translate, std::vector<std::uint32_t>{5},
                                       testing::options(), {});
  ASSERT_EQ(film.run(job(film.source, some, run_id(film.source, some))).state, jobs::JobState::Done);
  save(film.out, {{20, "កែ", true}, {57, "កែ", true}});

  testing::replay(replay, all("ខ"));
  const jobs::Job done = film.run(film.start(engine));
  ASSERT_EQ(done.state, jobs::JobState::Done) << done.error.value_or("");
  EXPECT_TRUE(logged(done, "Kept 3 lines changed in film.km.srt after this run began, instead of the run's: cues 5, "
                           "20, 57."));
  const auto km = read_km(film.out);
  EXPECT_EQ(km.at(5), "គ");
  EXPECT_EQ(km.at(20), "កែ");
  EXPECT_EQ(km.at(57), "កែ");
  EXPECT_EQ(km.at(58), "ខ");

  const View screen = view(varnelle::Settings::defaults(), film.dir);
  ASSERT_TRUE(screen.doc);
  EXPECT_EQ(screen.doc->stale, std::vector<std::uint32_t>{});
  EXPECT_TRUE(std::none_of(screen.doc->lines.begin(), screen.doc->lines.end(), [](const DocLine& l) { return l.stale; }));
  EXPECT_EQ(State::load(film.out).edited, (std::set<std::uint32_t>{20, 57}));
}

// What two translations of a film of 60 cues came to, the second one cut off
// when its finish's write of `crash_at` fails (none: it is not) and then run
// again: the Khmer file, its state, the translator's requests after the cut,
// and the log lines about kept lines.
struct TwoRuns {
  std::string km;
  State state;
  std::size_t asked_after = 0;
  std::vector<std::string> kept_lines;
};

TwoRuns translate_twice(const std::function<fs::path(const Film&)>& crash_at) {
  fakes::GeminiTranslator gemini;
  Film film(testing::cues(60));
  write_text(film.dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  // The first translation fails cue 30, in another script.
  gemini.answer([](std::uint32_t n, int) { return std::string(n == 30 ? "ж" : "ក"); });
  EXPECT_EQ(film.run(film.start(gemini.engine())).state, jobs::JobState::Done);

  // The second fails cue 7 every time and cue 8 until the last part tries it
  // again; cue 55 is edited by hand while it is paused.
  gemini.answer([](std::uint32_t n, int asked) { return std::string(n == 7 || (n == 8 && asked < 2) ? "ж" : "ខ"); });
  EXPECT_EQ(paused_after_batch_one(film, gemini.engine()).state, jobs::JobState::Paused);
  save(film.out, {{55, "កែ", true}});
  jobs::Job ended;
  {
    varnelle::testing::DiskCalls disk;
    if (crash_at) disk.fail_next(varnelle::testing::DiskCall::Kind::Rename, EIO, crash_at(film).string());
    ended = film.run(film.start(gemini.engine()));
  }
  const std::size_t asked = gemini.asked();
  if (crash_at) {
    EXPECT_EQ(ended.state, jobs::JobState::Failed);
    ended = film.run(jobs::Job::load(jobs::Job::path(film.dir, ended.id)));
  }
  EXPECT_EQ(ended.state, jobs::JobState::Done) << ended.error.value_or("");

  TwoRuns runs{read_text(film.out), State::load(film.out), gemini.asked() - asked, {}};
  for (const jobs::LogLine& line : ended.log_lines)
    if (line.text.starts_with("Kept ")) runs.kept_lines.push_back(line.text);
  return runs;
}

TEST(TranslateJobLoop, AFinishCutOffBetweenItsWritesAndRunAgainGivesWhatOneRunGives) {
  const TwoRuns once = translate_twice({});
  EXPECT_EQ(once.state.failed.size(), 1u);
  EXPECT_EQ(once.state.failed.count(7), 1u) << "the old failure of cue 30 is gone, cue 8 came right";
  EXPECT_EQ(once.state.edited, (std::set<std::uint32_t>{55}));
  EXPECT_EQ(once.state.snapshot.size(), 60u);
  EXPECT_EQ(once.kept_lines,
            std::vector<std::string>{"Kept 1 line changed in film.km.srt after this run began, instead of the run's: cue 55."});

  struct Case {
    const char* name;
    std::function<fs::path(const Film&)> crash_at;
  };
  const Case cases[] = {
      {"after the Khmer file is in place, before its state", [](const Film& f) { return work_file(f.out, ".json"); }},
      {"after the state, before film.json", [](const Film& f) { return f.dir / "film.json"; }},
  };
  for (const Case& c : cases) {
    const TwoRuns twice = translate_twice(c.crash_at);
    EXPECT_EQ(twice.km, once.km) << c.name;
    EXPECT_EQ(twice.state, once.state) << c.name;
    EXPECT_EQ(twice.asked_after, 0u) << c.name << ": the run again sends nothing";
    // The cut-off run said it too, before it was cut off.
    EXPECT_EQ(twice.kept_lines, std::vector<std::string>(2, once.kept_lines.at(0))) << c.name;
  }
}

TEST(TranslateJobLoop, AJobSavedForASourceWhoseCuesShareNumbersSendsNothing) {
  // Made as a start made it before numbers were checked, and left paused.
  fakes::FakeClaude claude(temp_dir("bin"));
  fakes::ScopedEnv bin("VARNELLE_BIN_DIR", claude.dir().string());
  claude.answer(claude_reply(R"({"n":1,"km":"ក"})"));
  for (const auto& source : testing::shared_numbers()) {
    Film film(testing::numbered(source.numbers));
    Settings settings;
    settings.engine = translator::TranslatorChoice::claude("sonnet");
    settings.out = film.out;
    settings.options = testing::options();
    settings.input_hash = manifest::hash_file(film.source);

    const jobs::Job ended = film.run(job(film.source, settings));
    EXPECT_EQ(ended.state, jobs::JobState::Failed) << source.name;
    EXPECT_EQ(ended.error, testing::refusal("film.en.srt", source.named)) << source.name;
    EXPECT_EQ(claude.runs(), 0) << source.name;
    EXPECT_FALSE(fs::exists(film.out)) << source.name;
  }
}

TEST(TranslateBatchResult, ReadsAbsentOrNullFailuresAsNone) {
  EXPECT_EQ(json::read<BatchResult>(R"({"lines":{"2":"ក","10":"ខ"},"failed":null})"),
            (BatchResult{{{2, "ក"}, {10, "ខ"}}, {}}));
  EXPECT_EQ(json::read<BatchResult>(R"({"lines":{}})"), BatchResult{});
  EXPECT_EQ(json::compact(json::Ordered(BatchResult{{{10, "ខ"}, {2, "ក"}}, {{3, "why"}}})),
            R"({"lines":{"2":"ក","10":"ខ"},"failed":{"3":"why"}})");
  const fs::path work = temp_dir("work");
  write_text(result_path(work, 4), R"({"lines":{},"lines":{}})");
  EXPECT_EQ(result_path(work, 4).filename(), "batch-004.json");
  EXPECT_FALSE(load_result(work, 4));  // a key given twice
  EXPECT_FALSE(load_result(work, 5));  // no file
  EXPECT_EQ(work_file("/Films/A/a.km.srt", ".json"), "/Films/A/.work/translate/a.km.srt.json");
}

}  // namespace
}  // namespace varnelle::translate::job_test
