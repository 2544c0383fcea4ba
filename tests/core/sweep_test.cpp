#include "core/sweep.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <memory>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/jobs/hold.hpp"
#include "core/jobs/job.hpp"
#include "core/paid.hpp"
#include "core/transcribe/transcript.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/other_holder.hpp"

namespace varnelle::sweep_test {
namespace {
namespace fs = std::filesystem;
using jobs::Job;
using jobs::JobState;
using testing::Library;
using testing::read_text;
using testing::save_job;
using testing::write_text;

TEST(JobsSweep, PausesWhatTheLastQuitInterrupted) {
  Library lib;
  const auto a = lib.film("A", 2), b = lib.film("B", 1);
  save_job(a, "run-1", JobState::Running, 5);
  save_job(b, "queue-1", JobState::Queued, 5);
  save_job(b, "done-1", JobState::Done, 5);
  const std::string done_before = read_text(Job::path(b, "done-1"));
  write_text(b / ".work/chain.json",
             R"({"state":{"state":"running","step":"translate"},"speakers_checked":true,"updated_at":3})");
  write_text(lib.dir / "Broken/film.json", "{");

  sweep_library(lib.fake.app);
  for (const auto& [dir, id] : {std::pair{a, "run-1"}, std::pair{b, "queue-1"}}) {
    const Job job = Job::load(Job::path(dir, id));
    EXPECT_EQ(job.state, JobState::Paused) << id;
    EXPECT_EQ(job.note, "Paused when the app closed") << id;
    ASSERT_FALSE(job.log_lines.empty());
    EXPECT_EQ(job.log_lines.back().text, "Paused: the app closed while this was running") << id;
  }
  EXPECT_EQ(read_text(Job::path(b, "done-1")), done_before);
  const auto c = chain::load(b);
  ASSERT_TRUE(c);
  ASSERT_TRUE(std::holds_alternative<chain::Paused>(c->state));
  EXPECT_EQ(std::get<chain::Paused>(c->state).step, chain::Step::Translate);

  lib.fake.shell.no_config = true;
  EXPECT_NO_THROW(sweep_library(lib.fake.app));
}

// An answer a service billed for whose studio ended before it was kept (a
// kill, or a close on a full disk) is lost: the next start says so on its
// job, with the step that asks again, instead of a Resume that looks as if
// nothing was lost. So it is for a job that failed holding the answer in
// memory, whose error promised a resume would save it. A note whose answer,
// or its finished form, is on the shelf is no loss. A sweep cut off after
// it told the loss, before it forgot every note, is finished without
// telling it twice. A job the service refused in its own words was billed
// nothing: an earlier version left the refused call's note behind, and the
// refusal keeps its words; an error that may have come after the work (a
// gateway's page, the service's 5xx) tells the loss.
TEST(JobsSweep, TellsOnItsJobAPaidAnswerTheLastStudioNeverKept) {
  Library lib;
  const auto film = lib.film("A", 1);
  const std::string lost =
      "AssemblyAI's transcript id was paid for, but the app closed before it could be saved, so it is lost. Try "
      "again to ask for it again; it is billed again.";
  struct Row {
    const char* id;
    JobState saved;
    std::vector<std::string> kept;  // answers on the shelf
    JobState now;
    std::optional<std::string> error = std::nullopt;  // the saved record's
    bool refused = false;                              // the error is the service's own refusal
  };
  const std::vector<Row> rows = {
      {"lost-paused", JobState::Paused, {}, JobState::Failed},
      {"lost-running", JobState::Running, {}, JobState::Failed},
      {"lost-held", JobState::Failed, {}, JobState::Failed,
       "AssemblyAI's transcript id could not be saved: No space left on device (os error 28). It is held until a "
       "resume saves it, so it is not paid for again: free some space and resume before quitting the studio."},
      {"told-before-a-cut", JobState::Failed, {}, JobState::Failed, lost},
      {"kept", JobState::Running, {"begun"}, JobState::Paused},
      {"finished-form-kept", JobState::Paused, {"done"}, JobState::Paused},
      {"failed-kept", JobState::Failed, {"begun"}, JobState::Failed, "AssemblyAI answered 404 Not Found (gone)."},
      {"done", JobState::Done, {}, JobState::Done},
      {"refused-key", JobState::Failed, {}, JobState::Failed,
       "AssemblyAI did not accept the key (Invalid API key). Save a new key, then resume.", true},
      {"refused-balance", JobState::Failed, {}, JobState::Failed,
       "Gemini refused the run (Quota exceeded.). Check your plan's quota or balance, then resume.", true},
      {"refused-plainly", JobState::Failed, {}, JobState::Failed,
       "ElevenLabs answered 404 Not Found (No such model). Resume to try again.", true},
      {"failed-after-the-work", JobState::Failed, {}, JobState::Failed,
       "AssemblyAI answered 502 Bad Gateway (<html><head><title>502 Bad Gateway</title></head>). Resume to try "
       "again."},
      {"failed-unreached", JobState::Failed, {}, JobState::Failed,
       "Could not reach AssemblyAI: Empty reply from server. Check the connection, then resume."},
      {"another-services-words", JobState::Failed, {}, JobState::Failed,
       "Kiri did not accept the key (Invalid API key). Save a new key, then resume."},
  };
  std::map<std::string, std::string> before;
  for (const Row& r : rows) {
    Job job = save_job(film, r.id, r.saved, 5);
    if (r.error) {
      job.error = r.error;
      job.log("Failed");
      job.save();
    }
    const paid::Shelf shelf(job.shelf().dir());
    shelf.note_asked("begun", "AssemblyAI's transcript id", {"done"});
    for (const std::string& name : r.kept) shelf.keep(name, "{}");
    before[r.id] = read_text(Job::path(film, r.id));
  }

  sweep_library(lib.fake.app);
  for (const Row& r : rows) {
    const Job job = Job::load(Job::path(film, r.id));
    EXPECT_EQ(job.state, r.now) << r.id;
    const paid::Shelf shelf(job.shelf().dir());
    if (r.refused) {
      EXPECT_EQ(read_text(Job::path(film, r.id)), before[r.id]) << r.id << ": the refusal keeps its words";
      EXPECT_TRUE(shelf.lost().empty()) << r.id << ": its note is dropped";
    } else if (r.kept.empty() && r.now == JobState::Failed) {
      EXPECT_EQ(job.error.value_or(""), lost) << r.id;
      EXPECT_TRUE(shelf.lost().empty()) << r.id << ": told once, not at every start";
    } else if (r.saved == JobState::Failed) {
      EXPECT_EQ(read_text(Job::path(film, r.id)), before[r.id]) << r.id;
    }
  }
  EXPECT_EQ(read_text(Job::path(film, "told-before-a-cut")), before["told-before-a-cut"]) << "told twice";
  // Told once: a second start leaves the failed record as it is.
  const std::string told = read_text(Job::path(film, "lost-paused"));
  sweep_library(lib.fake.app);
  EXPECT_EQ(read_text(Job::path(film, "lost-paused")), told);
}

// A transcript's save that the last quit cut off between its files is
// finished before any reader of the film's files, not only its editor, comes.
TEST(StartSweep, FinishesATranscriptSaveTheLastQuitCutOff) {
  Library lib;
  const auto film = lib.film("A", 1);
  const fs::path srt = film / "s.en.srt";
  transcribe::Transcript t;
  t.lines = {{{1, 0, 1000, 1, "Hello"}, {}, std::nullopt, false}};
  t.speakers = {{"S1", {"Speaker 1", std::nullopt}}};
  transcribe::save(srt, t);
  t.speakers["S1"].name = "Sokha";
  fs::remove(transcribe::speakers_path(srt));
  fs::create_directories(transcribe::speakers_path(srt) / "in-the-way");
  EXPECT_THROW(transcribe::save(srt, t), Error);
  fs::remove_all(transcribe::speakers_path(srt));

  sweep_library(lib.fake.app);
  EXPECT_EQ(read_text(transcribe::speakers_path(srt)), "{\n  \"S1\": {\n    \"name\": \"Sokha\"\n  }\n}");
}

// What another studio on the same library runs, whatever its configuration
// folder, holds its lock: the sweep leaves it alone. A lock's file that a
// killed studio left holds nothing, and is never listed as a job.
TEST(JobsSweep, LeavesWhatAnotherProcessRunsAndPausesWhatNobodyHolds) {
  Library lib;
  const auto a = lib.film("A", 1), b = lib.film("B", 2);
  enum class Holder { None, Alive, Killed };
  std::vector<std::unique_ptr<testing::OtherHolder>> holders;
  const auto hold = [&](const fs::path& file, Holder holder) {
    if (holder == Holder::None) return;
    holders.push_back(std::make_unique<testing::OtherHolder>(file));
    if (holder == Holder::Killed) holders.back()->kill();
  };

  struct Case { const char* name; std::string id; JobState state; Holder holder; bool paused; };
  const Case cases[] = {
      {"running, held", "run-held", JobState::Running, Holder::Alive, false},
      {"queued, held", "queue-held", JobState::Queued, Holder::Alive, false},
      {"running, its holder killed", "run-killed", JobState::Running, Holder::Killed, true},
      {"running, never held", "run-free", JobState::Running, Holder::None, true},
  };
  std::map<std::string, std::string> before;
  for (const auto& c : cases) {
    save_job(a, c.id, c.state, 5);
    hold(jobs::hold_file(a, c.id), c.holder);
    before[c.id] = read_text(Job::path(a, c.id));
  }
  const std::string running_dub =
      R"({"state":{"state":"running","step":"voice"},"speakers_checked":true,"updated_at":3})";
  for (const auto& [film, holder] : {std::pair{a, Holder::Alive}, std::pair{b, Holder::Killed}}) {
    write_text(film / ".work/chain.json", running_dub);
    hold(chain::hold_file(film), holder);
  }

  sweep_library(lib.fake.app);
  for (const auto& c : cases) {
    if (c.paused)
      EXPECT_EQ(Job::load(Job::path(a, c.id)).note, "Paused when the app closed") << c.name;
    else
      EXPECT_EQ(read_text(Job::path(a, c.id)), before[c.id]) << c.name;
  }
  EXPECT_EQ(read_text(a / ".work/chain.json"), running_dub);
  const auto left = chain::load(b);
  ASSERT_TRUE(left);
  EXPECT_TRUE(std::holds_alternative<chain::Paused>(left->state));
  EXPECT_EQ(jobs::list(a).size(), std::size(cases));
}

}  // namespace
}  // namespace varnelle::sweep_test
