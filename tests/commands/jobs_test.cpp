/*
 * Checks the job commands against job records saved in film folders and against the app's set of
 * running tasks. A record says what was last saved, and the running set says what really has a
 * task; the replies must combine the two. Tests save records with save_job, register a task by
 * adding its folder and id with a stop source, call the command, then read the reply, the files or
 * the stop source. Most registered tasks have no thread behind them, so a test decides when one
 * starts and ends by adding and removing its entry.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/call.hpp"
#include "core/chain/chain.hpp"
#include "core/jobs/job.hpp"
#include "core/settings.hpp"
#include "fakes/fake_shell.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::jobs_test {
namespace fs = std::filesystem;
using varnelle::jobs::Job;
using varnelle::jobs::JobState;
using testing::call;
using testing::save_job;
using testing::read_text;
using testing::write_text;

namespace {

using Library = testing::LibraryApp;

// Keeps the order of the reply, so comparing the result checks the sorting as well as which jobs
// are listed.
std::vector<std::string> ids(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& j : list) out.push_back(j["id"].get<std::string>());
  return out;
}

}  // namespace

TEST(JobsCommands, ListShowsUnrunJobsAsStoppedWithoutSavingThem) {
  Library lib;
  const auto newer = lib.film("Newer", 2), older = lib.film("Older", 1);
  save_job(newer, "a-1", JobState::Running, 10);
  save_job(older, "b-1", JobState::Running, 10);  // same time: film order
  save_job(older, "b-2", JobState::Done, 30);
  save_job(newer, "a-2", JobState::Queued, 20);
  // Of the three unfinished jobs only a-2 gets a task. The records of a-1 and b-1 say running with
  // nothing behind them, as after a studio that ended.
  lib.fake.running.add({newer, "a-2"}, std::stop_source());
  const std::string file_before = read_text(Job::path(older, "b-1"));

  const auto list = lib.ok("list_jobs");
  // Latest time first: 30, 20, then the two at 10. That tie goes by film, and Newer (2) comes
  // before Older (1), so a-1 precedes b-1.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b-2", "a-2", "a-1", "b-1"}));
  EXPECT_EQ(list[2]["state"], "paused");
  EXPECT_EQ(list[2]["note"], "Stopped. Resume to continue.");
  EXPECT_EQ(list[1]["state"], "queued") << "its task runs";
  EXPECT_EQ(list[0]["state"], "done");
  EXPECT_EQ(read_text(Job::path(older, "b-1")), file_before);
  lib.fake.running.remove({newer, "a-2"});
}

// The reply is the records' own compact text, field for field, with the
// folder taken from where each file lies.
TEST(JobsCommands, ListAnswersEachRecordsOwnText) {
  Library lib;
  const auto film = lib.film("Film", 1);
  Job job = save_job(film, "c-1", JobState::Done, 5);
  job.inputs = {film / "film.en.srt"};
  job.output = film / "film.km.srt";
  // Values that a careless rewrite would alter: z written before a, and 18446744073709551615, the
  // largest unsigned 64-bit number, which neither a signed integer nor a double holds exactly.
  job.settings = json::parse(R"({"z": -1, "a": {"f": 0.1, "u": 18446744073709551615}})");
  // 0.7f is not the double 0.7. Widened before printing, it would come out as about 0.699999988
  // and the texts would differ.
  job.part_fraction = 0.7f;
  job.error = "Stopped: \"quota\" ខ";
  job.log("Started");
  job.save();

  const auto answer = call(lib.fake.app, "list_jobs", json::Value::object());
  ASSERT_TRUE(answer.ok) << answer.json;
  // Compares text and not parsed values, so number spelling, key order and the escaping of the
  // quotes in the error all count.
  EXPECT_EQ(answer.json, "[" + Job::load(Job::path(film, "c-1")).compact() + "]");
}

// What one listing read is kept for the next (here however recent the files
// are), yet a change made behind its back shows in the very next reply.
TEST(JobsCommands, ListSeesEveryChangeMadeBehindWhatItKept) {
  ::setenv("VARNELLE_FILE_SETTLE_MS", "0", 1);
  Library lib;
  const auto a = lib.film("A", 2), b = lib.film("B", 1);
  save_job(a, "a-1", JobState::Running, 10);
  save_job(a, "a-2", JobState::Done, 20);
  save_job(b, "b-1", JobState::Paused, 30);
  save_job(b, "b-2", JobState::Done, 5);
  // Loads the file at each call, so the expected text follows the edits made further down.
  const auto text = [](const fs::path& film, const char* id) { return Job::load(Job::path(film, id)).compact(); };
  // The expected entry for a-1, which has no task. It is changed in memory only and never saved,
  // so the file goes on saying running.
  Job stopped = Job::load(Job::path(a, "a-1"));
  stopped.state = JobState::Paused;
  stopped.note = "Stopped. Resume to continue.";

  const auto first = call(lib.fake.app, "list_jobs", json::Value::object()).json;
  EXPECT_EQ(first, "[" + text(b, "b-1") + "," + text(a, "a-2") + "," + stopped.compact() + "," + text(b, "b-2") + "]");
  EXPECT_EQ(call(lib.fake.app, "list_jobs", json::Value::object()).json, first);

  // Gives the file's bytes with the first match replaced and writes nothing itself. The searched
  // text must be there: otherwise find gives npos and replace throws.
  const auto edited = [](const fs::path& file, const std::string& from, const std::string& to) {
    std::string bytes = read_text(file);
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  // Both edits keep the file's size: 0 becomes 1 here, and "paused" and "failed" have six letters
  // each. Size alone would show neither.
  testing::rewrite_in_place(Job::path(a, "a-2"), edited(Job::path(a, "a-2"), R"("parts_done": 0)", R"("parts_done": 1)"));
  testing::replace_by_rename(Job::path(b, "b-1"), edited(Job::path(b, "b-1"), R"("paused")", R"("failed")"));
  fs::remove(Job::path(b, "b-2"));
  save_job(b, "b-3", JobState::Done, 40);
  // No file of a-1 changes here, only the running set. The next reply must still turn it from
  // paused to running, so the stopped state cannot be kept along with what was read.
  lib.fake.running.add({a, "a-1"}, std::stop_source());

  const auto list = call(lib.fake.app, "list_jobs", json::Value::object()).json;
  EXPECT_EQ(list, "[" + text(b, "b-3") + "," + text(b, "b-1") + "," + text(a, "a-2") + "," + text(a, "a-1") + "]");
  // The expected text is read from the same files, so these two checks make sure that the edits
  // really reached them.
  EXPECT_NE(list.find(R"("parts_done":1)"), std::string::npos);
  EXPECT_NE(list.find(R"("state":"failed")"), std::string::npos);
  lib.fake.running.remove({a, "a-1"});
}

// A folder copied from an old archive, its name not UTF-8, is in neither
// list; every other film and its jobs list as before.
TEST(JobsCommands, ListsLeaveOutAFolderWhoseNameIsNotUtf8) {
  Library lib;
  save_job(lib.film("Film", 1), "a-1", JobState::Paused, 10);
  save_job(lib.film("Old", 2), "b-1", JobState::Paused, 20);
  // The byte E9 opens a three-byte sequence in UTF-8 and the letter l cannot continue it, so the
  // name is invalid. Renaming comes last, so the folder holds a complete film and job and only its
  // name keeps it out.
  fs::rename(lib.dir / "Old", lib.dir / "Am\xE9lie");

  EXPECT_EQ(ids(lib.ok("list_jobs")), std::vector<std::string>{"a-1"});
  const auto films = lib.ok("list_films");
  ASSERT_EQ(films.size(), 1u);
  EXPECT_EQ(films[0]["title"], "Film");
}

TEST(JobsCommands, PauseOnlyWhatRuns) {
  Library lib;
  const auto film = lib.film("F", 1);
  std::stop_source source;
  // Copies of a stop_source share one stop state, so a stop asked for through the running set can
  // be seen in the test's own source.
  lib.fake.running.add({film, "x-1"}, source);
  const json::Value named = {{"dir", film.string()}, {"id", "x-1"}};
  EXPECT_TRUE(lib.ok("pause_job", named).is_null());
  // A job already told to stop, but whose task has not ended, can be paused again without an
  // error. Only once its entry is removed is it not running.
  EXPECT_TRUE(lib.ok("pause_job", named).is_null());
  EXPECT_TRUE(source.stop_requested());
  lib.fake.running.remove({film, "x-1"});
  EXPECT_EQ(lib.error("pause_job", named), "That job is not running.");
}

// Two films each hold a job of one id, as two films published into one series
// do. Every command that names a job acts on the named folder's alone,
// however the folder is written.
TEST(JobsCommands, AJobIsKnownByItsFolderAndItsId) {
  Library lib;
  const auto a = lib.film("A", 1), b = lib.film("B", 2);
  const std::string id = "publish-5ad0812278280c20";
  save_job(a, id, JobState::Running, 10);  // left running by a studio that ended
  save_job(b, id, JobState::Running, 20);
  write_text(a / ".work" / id / "part", "a");
  write_text(b / ".work" / id / "part", "b");
  std::stop_source b_runs;
  lib.fake.running.add({b, id}, b_runs);
  const auto of = [&](const fs::path& dir) { return json::Value{{"dir", dir.string()}, {"id", id}}; };
  // Spelled A/../B/ with a trailing slash, so it differs from b as text. Comparing the paths as
  // written would miss B's running task.
  const fs::path b_again = lib.dir / "A" / ".." / "B" / "";  // the same folder, written another way

  const auto list = lib.ok("list_jobs");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["dir"], b.string());
  EXPECT_EQ(list[0]["state"], "running") << "its task runs";
  EXPECT_EQ(list[1]["dir"], a.string());
  EXPECT_EQ(list[1]["note"], "Stopped. Resume to continue.") << "no task runs A's";

  // B's task has the same id, so a lookup by id alone would stop it here instead of refusing.
  EXPECT_EQ(lib.error("pause_job", of(a)), "That job is not running.");
  EXPECT_FALSE(b_runs.stop_requested());
  EXPECT_EQ(lib.error("discard_job", of(b_again)), "Pause the job before starting over.");
  EXPECT_TRUE(lib.ok("discard_job", of(a)).is_null());
  EXPECT_FALSE(fs::exists(Job::path(a, id)));
  EXPECT_EQ(read_text(b / ".work" / id / "part"), "b");

  // A's resume starts A's own job, not an answer of B's record.
  save_job(a, id, JobState::Failed, 30);
  // B's job still runs under this id. Matching on the id alone would answer with B's running
  // record and start nothing, whereas A's reply shows the failed state just saved.
  const auto resumed = lib.ok("resume_job", of(a));
  EXPECT_EQ(resumed["dir"], a.string());
  EXPECT_EQ(resumed["state"], "failed");
  // The task reports apart from the reply, so the test waits for it. The folder is checked because
  // the id would fit B's job as well.
  EXPECT_TRUE(lib.fake.shell.wait_for([&](const testing::FakeShell::Event& e) {
    return e.name == "job://progress" && json::parse(e.payload)["dir"] == a.string();
  })) << "A's task never reported";
  // B's, asked under either spelling of its folder, is answered as saved.
  EXPECT_EQ(lib.ok("resume_job", of(b_again))["state"], "running");

  EXPECT_TRUE(lib.ok("pause_job", of(b_again)).is_null());
  EXPECT_TRUE(b_runs.stop_requested());
  lib.fake.running.remove({b, id});
}

// The page names the job's folder; a plug-in may name the id alone, which
// pauses the one job of that id, and never picks one of two.
TEST(JobsCommands, APauseByIdAlonePausesOnlyAJobItCanTellApart) {
  Library lib;
  const auto a = lib.film("A", 1), b = lib.film("B", 2);
  const json::Value by_id = {{"id", "x-1"}};
  EXPECT_EQ(lib.error("pause_job", by_id), "That job is not running.");

  std::stop_source a_runs, b_runs;
  lib.fake.running.add({a, "x-1"}, a_runs);
  lib.fake.running.add({b, "x-1"}, b_runs);
  EXPECT_EQ(lib.error("pause_job", by_id),
            "Jobs of this id run for more than one film. Name the film's folder to pause one.");
  EXPECT_FALSE(a_runs.stop_requested());
  EXPECT_FALSE(b_runs.stop_requested());

  // With A's entry gone one job of this id is left, so the same arguments that were just refused
  // now pause B's.
  lib.fake.running.remove({a, "x-1"});
  EXPECT_TRUE(lib.ok("pause_job", by_id).is_null());
  EXPECT_TRUE(b_runs.stop_requested());
  lib.fake.running.remove({b, "x-1"});
}

TEST(JobsCommands, DiscardRefusesRunningJobsAndWhatIsNotAJob) {
  Library lib;
  const auto film = lib.film("F", 1);
  save_job(film, "x-1", JobState::Paused, 5);
  write_text(film / "victim.json", "keep");
  write_text(film / ".work/victim/keep", "keep");
  lib.fake.running.add({film, "x-1"}, std::stop_source());
  EXPECT_EQ(lib.error("discard_job", {{"dir", film.string()}, {"id", "x-1"}}), "Pause the job before starting over.");
  lib.fake.running.remove({film, "x-1"});

  // An empty id, climbing paths, separators, a dot, an underscore, a space and a letter outside
  // ASCII all get the same refusal, while x-1 above is accepted. It is the form of the id that is
  // refused: a well-formed id with no file gets the system's "No such file" error instead.
  for (const char* id : {"", "../../victim", "../victim", "a/b", "a.b", "a_b", "a b", "é"})
    EXPECT_EQ(lib.error("discard_job", {{"dir", film.string()}, {"id", id}}), "That is not a job.") << id;
  EXPECT_EQ(lib.error("resume_job", {{"dir", film.string()}, {"id", "../../victim"}}), "That is not a job.");
  EXPECT_TRUE(fs::exists(film / "victim.json"));
  EXPECT_TRUE(fs::exists(film / ".work/victim/keep"));
  EXPECT_TRUE(fs::exists(Job::path(film, "x-1")));
}

TEST(JobsCommands, DiscardRemovesTheWorkFolderThenTheFile) {
  Library lib;
  const auto film = lib.film("F", 1);
  save_job(film, "x-1", JobState::Paused, 5);
  write_text(film / ".work/x-1/part.wav", "w");
  write_text(film / "result.srt", "stays");
  EXPECT_TRUE(lib.ok("discard_job", {{"dir", film.string()}, {"id", "x-1"}}).is_null());
  EXPECT_FALSE(fs::exists(film / ".work/x-1"));
  EXPECT_FALSE(fs::exists(Job::path(film, "x-1")));
  EXPECT_TRUE(fs::exists(film / "result.srt"));
  EXPECT_EQ(lib.error("discard_job", {{"dir", film.string()}, {"id", "x-1"}}),
            "No such file or directory (os error 2)");

  // A file that claims another job's id only ever loses its own work folder.
  save_job(film, "other", JobState::Paused, 5);
  write_text(film / ".work/other/keep", "keep");
  // The copy lies at mine's path but still says "other" inside. Discarding must go by the id asked
  // for: going by the one in the file would delete .work/other.
  fs::copy_file(Job::path(film, "other"), Job::path(film, "mine"));
  write_text(film / ".work/mine/part", "p");
  EXPECT_TRUE(lib.ok("discard_job", {{"dir", film.string()}, {"id", "mine"}}).is_null());
  EXPECT_TRUE(fs::exists(film / ".work/other/keep"));
  EXPECT_FALSE(fs::exists(film / ".work/mine"));
}

TEST(JobsCommands, ResumeOfARunningJobAnswersItsRecordAndStartsNothing) {
  Library lib;
  const auto film = lib.film("F", 1);
  save_job(film, "x-1", JobState::Running, 5);
  lib.fake.running.add({film, "x-1"}, std::stop_source());
  // The entry has no real task behind it, so the reply can only come from the saved record.
  const auto reply = lib.ok("resume_job", {{"dir", film.string()}, {"id", "x-1"}});
  EXPECT_EQ(reply["id"], "x-1");
  EXPECT_EQ(reply["state"], "running");
  lib.fake.running.remove({film, "x-1"});
  EXPECT_EQ(lib.error("resume_job", {{"dir", film.string()}, {"id", "gone"}}),
            "No such file or directory (os error 2)");
}

TEST(JobsCommands, DebugLogTakesTextOnly) {
  Library lib;
  EXPECT_TRUE(lib.ok("debug_log", {{"text", "anything"}}).is_null());
  EXPECT_EQ(lib.error("debug_log", json::Value::object()),
            "invalid args `text` for command `debug_log`: command debug_log missing required key text");
}

}  // namespace varnelle::commands::jobs_test
