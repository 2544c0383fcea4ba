/*
 * Drives jobs through scripted parts and checks three things against each other: the record in
 * memory, the reports told on the way, and the job file on disk. Many tests call drive directly
 * with a Script, whose body stands in for real work; the last three go through run, which gets its
 * parts from the kind registered for the job's tool. A signal taken from a temporary stop_source
 * can never fire, so such a run ends only by finishing or failing. Part indexes count from 0,
 * while log lines count from 1.
 */
#include "core/jobs/run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <utility>

#include "support/disk_calls.hpp"
#include "support/temp_home.hpp"

namespace varnelle::jobs {
namespace {

namespace fs = std::filesystem;

// Parts whose bodies the test writes.
struct Script : Steps {
  // May stay empty: part then returns at once, so a plain Script succeeds at everything it is
  // given.
  std::function<void(std::uint32_t, Ctx&)> body;
  // Filled before the body is called, so a part that throws or is paused still counts as run.
  std::vector<std::uint32_t> ran;
  void part(std::uint32_t i, Ctx& ctx) override {
    ran.push_back(i);
    if (body) body(i, ctx);
  }
};

// Keeps a copy of the job at each report, so a test can look at states the loop has since changed.
// The callback holds a pointer to this object, which must stay in place until the run is over.
struct Seen {
  std::vector<Job> reports;
  Report report() {
    return [this](const Job& job) { reports.push_back(job); };
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.note);
    return out;
  }
};

// The id is the same whatever the tool, and the disk test below builds the name of a temporary
// file from it.
Job new_job(std::uint32_t parts, Tool tool = Tool::Split) {
  return Job::resume_or_new(varnelle::testing::temp_dir("film"), "split-0001", tool, {},
                            json::Value::object(), parts);
}

std::vector<std::string> log_texts(const Job& job) {
  std::vector<std::string> out;
  for (const auto& l : job.log_lines) out.push_back(l.text);
  return out;
}

using Lines = std::vector<std::string>;

// The two bodies leave a note and a fraction behind, which shows that the loop clears both after a
// part: the note goes back to empty between parts and the fraction ends at 0, not 0.5.
TEST(JobsLoop, RunsEveryPartThenFinishes) {
  Job job = new_job(2);
  Script parts;
  parts.body = [](std::uint32_t i, Ctx& ctx) {
    ctx.note("Working on " + std::to_string(i));
    ctx.fraction(0.5f);
    // Adds a log line without a report: the eight reports expected below leave no room for one
    // here.
    ctx.job.log("part says hi");
  };
  Seen seen;
  drive(parts, job, PauseSignal(std::stop_source().get_token()), seen.report());

  EXPECT_EQ(parts.ran, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(log_texts(job), (Lines{"Started", "part says hi", "Part 1 of 2 finished", "part says hi",
                                   "Part 2 of 2 finished", "Finished"}));
  EXPECT_EQ(job.state, JobState::Done);
  EXPECT_EQ(job.note, "Finished");
  EXPECT_EQ(job.part_fraction, 0.0f);
  // Opening, two notes and two fractions, after each part, at the end.
  EXPECT_EQ(seen.notes(), (Lines{"", "Working on 0", "Working on 0", "", "Working on 1", "Working on 1", "",
                                 "Finished"}));
  EXPECT_EQ(seen.reports.front().state, JobState::Running);
  // Holds only if the last save came after the last change to the record.
  EXPECT_EQ(Job::load(Job::path(job.dir, job.id)).pretty(), job.pretty());
}

// With no part left to run, the loop still opens and closes the job, which makes the two reports.
// The opening line depends on parts_done alone: 0 gives "Started", and 2 gives part 2 + 1, so
// "part 3 of 2" is expected although the job has two parts.
TEST(JobsLoop, EdgeCountsOfParts) {
  struct Case { const char* name; std::uint32_t total, done; Lines log; std::size_t reports; };
  const Case cases[] = {
      {"no parts", 0, 0, {"Started", "Finished"}, 2},
      {"all parts done, final save lost", 2, 2, {"Resumed at part 3 of 2", "Finished"}, 2},
  };
  for (const auto& c : cases) {
    Job job = new_job(c.total);
    job.parts_done = c.done;
    Script parts;
    Seen seen;
    drive(parts, job, PauseSignal(std::stop_source().get_token()), seen.report());
    EXPECT_TRUE(parts.ran.empty()) << c.name;
    EXPECT_EQ(log_texts(job), c.log) << c.name;
    EXPECT_EQ(seen.reports.size(), c.reports) << c.name;
    EXPECT_EQ(job.state, JobState::Done) << c.name;
  }
}

TEST(JobsLoop, PausesBeforeOrDuringAPart) {
  // The flag already up: paused right after the opening, no part run, no line.
  {
    Job job = new_job(2);
    std::stop_source source;
    // Raised before drive is called, so the loop must look at the signal before its first part and
    // not only after one.
    source.request_stop();
    Script parts;
    drive(parts, job, PauseSignal(source.get_token()), {});
    EXPECT_TRUE(parts.ran.empty());
    EXPECT_EQ(job.state, JobState::Paused);
    EXPECT_EQ(job.note, "");
    EXPECT_EQ(log_texts(job), (Lines{"Started"}));
  }
  // Paused inside the second part: it runs again from its start on resume.
  Job job = new_job(3);
  std::stop_source source;
  Script parts;
  parts.body = [&](std::uint32_t i, Ctx& ctx) {
    if (i == 1) {
      ctx.fraction(0.4f);
      source.request_stop();
      // The callable throws the pause itself, in place of a real call cut short by the stop. The
      // fraction set just before must survive, since a pause keeps the progress of the unfinished
      // part.
      ctx.pause.until([](std::stop_token) -> int { throw Error::paused(); });
    }
  };
  drive(parts, job, PauseSignal(source.get_token()), {});
  EXPECT_EQ(job.state, JobState::Paused);
  EXPECT_EQ(job.note, "Paused");
  // Only part 0 finished. The part that was paused is not counted, which is why the resume starts
  // at index 1.
  EXPECT_EQ(job.parts_done, 1u);
  EXPECT_FLOAT_EQ(job.part_fraction, 0.4f);
  EXPECT_EQ(log_texts(job).back(), "Paused during part 2");

  Script rest;
  // Needs a new signal, as a stop once requested on a stop_source cannot be taken back.
  drive(rest, job, PauseSignal(std::stop_source().get_token()), {});
  EXPECT_EQ(rest.ran, (std::vector<std::uint32_t>{1, 2}));
  // Index 3 follows "Started", "Part 1 of 3 finished" and "Paused during part 2": a resume adds to
  // the log and does not begin a new one.
  EXPECT_EQ(log_texts(job)[3], "Resumed at part 2 of 3");
  EXPECT_EQ(job.state, JobState::Done);
}

TEST(JobsLoop, AFailedPartKeepsItsTraceAndResumesThere) {
  Job job = new_job(2);
  Script parts;
  parts.body = [](std::uint32_t i, Ctx& ctx) {
    if (i == 1) {
      ctx.note("Uploading");
      ctx.fraction(0.7f);
      throw std::runtime_error("the disk is full");  // not an Error: its text is kept
    }
  };
  drive(parts, job, PauseSignal(std::stop_source().get_token()), {});
  // Read back from disk, so the checks below show that the failure was saved and not just set in
  // memory. The resume then starts from this loaded record, as it would after a restart.
  Job saved = Job::load(Job::path(job.dir, job.id));
  EXPECT_EQ(saved.state, JobState::Failed);
  EXPECT_EQ(saved.error, "the disk is full");
  EXPECT_EQ(saved.note, "Uploading");
  EXPECT_FLOAT_EQ(saved.part_fraction, 0.7f);
  EXPECT_EQ(saved.parts_done, 1u);
  EXPECT_EQ(log_texts(saved).back(), "Failed: the disk is full");

  Script again;
  Seen seen;
  drive(again, saved, PauseSignal(std::stop_source().get_token()), seen.report());
  EXPECT_FALSE(seen.reports.front().error);  // cleared at the opening
  // Part 0 is not repeated, because the saved parts_done was 1.
  EXPECT_EQ(again.ran, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(saved.state, JobState::Done);
}

// With two of three parts done, an answer matters only when its index is below parts_done. Index 1
// takes the job back to part 1, so {1, 2} run; index 0 makes it a fresh start, logged as
// "Started"; index 2 is not done yet, so the answer is dropped and its reason is not logged.
TEST(JobsLoop, AResumeRunsAgainFromThePartWhoseInputChanged) {
  struct Case { const char* name; std::optional<Stale> stale; std::vector<std::uint32_t> ran; Lines first_log; };
  const Case cases[] = {
      {"every input as read", std::nullopt, {2}, {"Resumed at part 3 of 3"}},
      {"part 2 read a changed input", Stale{1, "b.wav changed since part 2 read it"}, {1, 2},
       {"b.wav changed since part 2 read it", "Resumed at part 2 of 3"}},
      {"the first part read it", Stale{0, "a.wav changed"}, {0, 1, 2}, {"a.wav changed", "Started"}},
      {"a part not done yet", Stale{2, "not read yet"}, {2}, {"Resumed at part 3 of 3"}},
  };
  for (const auto& c : cases) {
    struct Rewinding : Script {
      std::optional<Stale> answer;  // once: the part done again reads the input as it is
      // The exchange empties the answer as it is given. The loop asks again after the last part,
      // and a repeated answer would send it back once more.
      std::optional<Stale> stale(const Job&) override { return std::exchange(answer, std::nullopt); }
    } parts;
    parts.answer = c.stale;
    Job job = new_job(3);
    job.parts_done = 2;
    job.part_fraction = 0.5f;
    job.state = JobState::Paused;
    drive(parts, job, PauseSignal(std::stop_source().get_token()), {});
    EXPECT_EQ(parts.ran, c.ran) << c.name;
    EXPECT_EQ(job.state, JobState::Done) << c.name;
    const Lines log = log_texts(job);
    // Compares only the opening lines; those of the parts that follow are left to other tests.
    EXPECT_EQ(Lines(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(c.first_log.size())), c.first_log)
        << c.name;
  }
}

// The answers are used up in the order asked, so the expected runs also fix when the loop asks:
// after the last part, and not at the opening of a job with nothing done, where the first answer
// would be spent for nothing. With three answers, the first two each repeat parts 1 and 2, and the
// third fails the job.
TEST(JobsLoop, AnInputChangedWhileLaterPartsRanIsDoneAgainBeforeTheRunFinishes) {
  // What the kind finds after the last part: one answer a call, then none.
  struct Case {
    const char* name;
    std::vector<Stale> changes;
    std::vector<std::uint32_t> ran;
    JobState state;
    Lines last_log;
  };
  // The failure text expected below repeats this reason only up to its colon, since "reading it
  // again" no longer holds once the job gives up.
  const Stale b{1, "b.wav has changed since part 2 read it: reading it again"};
  const Case cases[] = {
      {"nothing changed", {}, {0, 1, 2}, JobState::Done, {"Part 3 of 3 finished", "Finished"}},
      {"changed once", {b}, {0, 1, 2, 1, 2}, JobState::Done,
       {b.why, "Part 2 of 3 finished", "Part 3 of 3 finished", "Finished"}},
      {"changed at every round", {b, b, b}, {0, 1, 2, 1, 2, 1, 2}, JobState::Failed,
       {b.why, "Failed: b.wav has changed since part 2 read it, and changed again each time the job did it again. "
               "Resume once it stays as it is."}},
  };
  for (const auto& c : cases) {
    struct Changing : Script {
      std::vector<Stale> changes;
      std::size_t asked = 0;
      std::optional<Stale> stale(const Job&) override {
        // Once the answers run out the input counts as unchanged, which lets the job finish.
        if (asked == changes.size()) return std::nullopt;
        return changes[asked++];
      }
    } parts;
    parts.changes = c.changes;
    Job job = new_job(3);
    drive(parts, job, PauseSignal(std::stop_source().get_token()), {});
    EXPECT_EQ(parts.ran, c.ran) << c.name;
    EXPECT_EQ(job.state, c.state) << c.name;
    const Lines log = log_texts(job);
    EXPECT_EQ(Lines(log.end() - static_cast<std::ptrdiff_t>(c.last_log.size()), log.end()), c.last_log) << c.name;
    EXPECT_EQ(Job::load(Job::path(job.dir, job.id)).pretty(), job.pretty()) << c.name;
  }
}

// Finite values are held to 0 through 1, but NaN and infinity both become 0. A plain clamp would
// turn infinity into 1 and show a part as complete.
TEST(JobsLoop, BoundsTheFraction) {
  struct Case { float in, stored; };
  const Case cases[] = {{-0.5f, 0}, {0.25f, 0.25f}, {1.5f, 1},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 0}};
  Job job = new_job(1);
  for (const auto& c : cases) {
    Ctx ctx{job, PauseSignal(), Report{}};
    ctx.fraction(c.in);
    EXPECT_EQ(job.part_fraction, c.stored) << c.in;
  }
}

TEST(JobsLoop, RecordsFailuresOutsideTheParts) {
  // The table knows two kinds, whose parts refuse every record. Split's parts
  // plugged in over it refuse only a null record, so the loop's handling of a
  // builder that throws shows, and so does a plugged kind coming first.
  set_kinds([](Tool tool) -> PartsBuilder {
    // An empty builder means the table has no such kind, which gives the "not built yet" failure
    // for Imported.
    if (tool != Tool::Transcribe && tool != Tool::Split) return {};
    return [](Job&) -> std::unique_ptr<Steps> { throw Error::message("refused by the table's parts"); };
  });
  // Called only when its case comes up, so the cases before it run with the table alone. The
  // Transcribe case after it shows that plugging in Split leaves the table's other kinds in use.
  const auto plug_split = [] {
    register_kind(Tool::Split, [](Job& job) -> std::unique_ptr<Steps> {
      if (job.settings.is_null()) throw Error::json("invalid type: null, expected struct Settings");
      return std::make_unique<Script>();
    });
  };
  struct Case { const char* name; Tool tool; json::Value settings; std::string error; bool plug = false; };
  const Case cases[] = {
      {"imported", Tool::Imported, json::Value::object(), "Imported jobs are not built yet."},
      {"parts not built", Tool::Split, nullptr, "could not read JSON: invalid type: null, expected struct Settings", true},
      {"a kind of the table", Tool::Transcribe, json::Value::object(), "refused by the table's parts"},
  };
  for (const auto& c : cases) {
    if (c.plug) plug_split();
    Job job = new_job(1, c.tool);
    // Replaced after the job was made, so the builder is what meets the null settings.
    job.settings = c.settings;
    Seen seen;
    Job ended = run(job, PauseSignal(), seen.report());
    EXPECT_EQ(ended.state, JobState::Failed) << c.name;
    EXPECT_EQ(ended.error, c.error) << c.name;
    // There is no "Started" line, because the parts are built before the job is opened. The single
    // report is the failure.
    EXPECT_EQ(log_texts(ended), Lines{"Failed: " + c.error}) << c.name;
    EXPECT_EQ(seen.reports.size(), 1u) << c.name;
    EXPECT_EQ(Job::load(Job::path(job.dir, job.id)).error, c.error) << c.name;
  }
}

TEST(JobsLoop, AJobFileThatCannotBeWrittenFailsTheJob) {
  register_kind(Tool::Split, [](Job&) { return std::make_unique<Script>(); });
  Job job = new_job(1);
  // A file where the jobs folder must be.
  fs::remove_all(job.dir / ".work" / "jobs");
  // With a plain file in the folder's place, no path below it can be opened or created, so every
  // save fails, including the one that would record the failure.
  std::ofstream(job.dir / ".work" / "jobs") << "x";
  Seen seen;
  Job ended = run(job, PauseSignal(std::stop_source().get_token()), seen.report());
  EXPECT_EQ(ended.state, JobState::Failed);
  ASSERT_TRUE(ended.error);
  // Looks for a fragment only, as the rest of the message depends on the system.
  EXPECT_NE(ended.error->find("os error"), std::string::npos) << *ended.error;
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0].error, ended.error);
  // Told as its file holds it: the opening line was never written.
  EXPECT_EQ(log_texts(ended), (Lines{"Failed: " + *ended.error}));
}


// The disk refuses one save of the job file (the rest go through, run's own
// last one included): the page is told the record as its file holds it, with
// the failure, and the error is the failed part's own words when one failed,
// else the disk's.
TEST(JobsLoop, ARecordThatCannotBeSavedIsToldAsItsFileHoldsIt) {
  const std::string kDisk = "No space left on device (os error 28). Free some space on that disk, then try again.";
  const std::string kHeld =
      "The reply could not be saved. It is held until a resume saves it: resume before quitting the studio.";
  struct Case {
    const char* name;
    // A Script here sends no notes or fractions, so reports come only from the loop: 1 after the
    // opening, 2 and 3 after the parts, 4 at the close. Refusing after report 1 hits the save that
    // follows part 0, and after report 3 the closing save.
    std::size_t refused_after_reports;  // 0: the opening save
    bool first_part_fails;
    const std::string& error;
    std::uint32_t parts_done;
    std::vector<std::uint32_t> ran;
  };
  const Case cases[] = {
      {"the opening save", 0, false, kDisk, 0, {}},
      {"the save after a part that finished", 1, false, kDisk, 0, {0}},
      {"the save after a part that failed with its own words", 1, true, kHeld, 0, {0}},
      {"the closing save", 3, false, kDisk, 2, {0, 1}},
  };
  for (const auto& c : cases) {
    Job job = new_job(2);
    // Kept outside the Script, which belongs to the run and cannot be asked afterwards.
    std::vector<std::uint32_t> ran;
    // Registered anew for each case, since the builder refers to this turn's ran and c and must
    // not be used after the turn ends.
    register_kind(Tool::Split, [&](Job&) {
      auto parts = std::make_unique<Script>();
      parts->body = [&](std::uint32_t i, Ctx&) {
        ran.push_back(i);
        if (i == 0 && c.first_part_fails) throw Error::message(kHeld);
      };
      return parts;
    });
    testing::DiskCalls disk;
    const std::string temp = (job.dir / ".work" / "jobs" / "split-0001.tmp~").string();
    // Tied to the temporary file of this job's save, so a flush of another file does not use up
    // the failure. ENOSPC is the error 28 in the expected text.
    const auto refuse_next_save = [&] { disk.fail_next(testing::DiskCall::Kind::FlushData, ENOSPC, temp); };
    if (c.refused_after_reports == 0) refuse_next_save();
    std::vector<Job> reports;
    const Report report = [&](const Job& reported) {
      reports.push_back(reported);
      // Runs inside the report, so the refusal is set before the loop goes on to its next save.
      // The record is pushed first because its count decides the moment.
      if (reports.size() == c.refused_after_reports) refuse_next_save();
    };
    const Job ended = run(job, PauseSignal(std::stop_source().get_token()), report);

    EXPECT_EQ(ended.state, JobState::Failed) << c.name;
    EXPECT_EQ(ended.error.value_or(""), c.error) << c.name;
    // A refused save takes its progress with it: after part 0 the file still holds the opening
    // record, so 0 is told although the part ran. At the closing save both parts were already
    // saved, so 2 is told.
    EXPECT_EQ(ended.parts_done, c.parts_done) << c.name << ": told as its file holds it";
    EXPECT_NE(ended.note, "Finished") << c.name;
    EXPECT_EQ(log_texts(ended).back(), "Failed: " + c.error) << c.name;
    EXPECT_EQ(ran, c.ran) << c.name;
    ASSERT_FALSE(reports.empty()) << c.name;
    EXPECT_EQ(reports.back().pretty(), ended.pretty()) << c.name << ": the page is told what ended";
    EXPECT_EQ(Job::load(Job::path(job.dir, job.id)).pretty(), ended.pretty()) << c.name << ": the next save writes it";
  }
}

}  // namespace
}  // namespace varnelle::jobs
