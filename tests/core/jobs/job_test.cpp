/*
 * Checks a job's record from its JSON text to its life on disk: how it is written and read back,
 * when a request takes up a saved run or replaces it, and what is kept of the run it replaces.
 * Tests that touch the disk work in temp folders, where records lie under `.work/jobs` and a job's
 * own files under `.work/<id>`. Several start from one well-formed text with a single piece
 * swapped, so a refusal can be put down to that piece. The later tests call `resume_or_new`
 * repeatedly with one id, and the state saved between two calls decides what the second one does.
 * The last ones read a whole film folder through `list` and `mark_interrupted`, with unreadable or
 * misleading files lying among the records.
 */
#include "core/jobs/job.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::jobs {
namespace {

namespace fs = std::filesystem;
using varnelle::testing::read_text;
using varnelle::testing::temp_dir;
using varnelle::testing::write_text;



// A well-formed job file whose fields can be swapped one by one.
std::string file_text(const std::string& replace_from = "", const std::string& replace_to = "") {
  // The folder named here is never the one a test writes the file to, so a loader that believed it
  // would be noticed. The state is "running" and the last update is 5, which the crash tests build
  // on.
  std::string text = R"({
  "id": "split-00ff",
  "tool": "split",
  "dir": "/somewhere/else",
  "inputs": ["/films/a.mp4"],
  "output": null,
  "settings": {"b": 1, "a": [1.5, -2]},
  "state": "running",
  "parts_done": 1,
  "parts_total": 3,
  "note": "",
  "part_fraction": 0.25,
  "problems": 0,
  "error": null,
  "log": [{"at": 5, "text": "Started"}],
  "created_at": 4,
  "updated_at": 5
})";
  if (!replace_from.empty()) {
    // Only the first match is swapped, so the text to replace must be long enough to hit the right
    // place: "split" with both its quotes passes over the id "split-00ff" and lands on the tool.
    auto at = text.find(replace_from);
    // A mistyped piece is reported here and then ends the test, as replace throws
    // std::out_of_range for npos. Without that a case could run on the unchanged text and prove
    // nothing.
    EXPECT_NE(at, std::string::npos) << replace_from;
    text.replace(at, replace_from.size(), replace_to);
  }
  return text;
}

// Compares whole texts, so key order, indentation and number spelling are all part of what is
// checked. State, counts and note are left unset to show what a new record holds: queued, zeros
// and an empty string.
TEST(JobsRecord, WritesThePrettyAndCompactForms) {
  Job job;
  job.id = "transcribe-0123456789ab";
  job.tool = Tool::Transcribe;
  job.dir = "/films/Night";
  job.inputs = {"/films/Night/night.mp4"};
  // The keys are given out of order at both levels and come out sorted, "a" before "f" before "z",
  // while the record's own fields keep a fixed order that is not alphabetical.
  job.settings = json::parse(R"({"z": 1, "a": {"y": true, "b": null}, "f": 1.149999976158142})");
  // A float is written with the digits a float needs. Widened to a double first, 0.7f would come
  // out as 0.699999988079071.
  job.part_fraction = 0.7f;
  job.log_lines = {{12, "Started"}};
  job.created_at = 11;
  job.updated_at = 12;

  EXPECT_EQ(job.pretty(), R"({
  "id": "transcribe-0123456789ab",
  "tool": "transcribe",
  "dir": "/films/Night",
  "inputs": [
    "/films/Night/night.mp4"
  ],
  "output": null,
  "settings": {
    "a": {
      "b": null,
      "y": true
    },
    "f": 1.149999976158142,
    "z": 1
  },
  "state": "queued",
  "parts_done": 0,
  "parts_total": 0,
  "note": "",
  "part_fraction": 0.7,
  "problems": 0,
  "error": null,
  "log": [
    {
      "at": 12,
      "text": "Started"
    }
  ],
  "created_at": 11,
  "updated_at": 12
})");
  job.log_lines.clear();
  job.inputs.clear();
  // JSON has no NaN. It is written as 0.0 and not as null, because a null fraction is refused on
  // loading and the record could not be read again.
  job.part_fraction = std::numeric_limits<float>::quiet_NaN();
  job.error = "Resume to try again.";
  EXPECT_EQ(job.compact(),
            R"({"id":"transcribe-0123456789ab","tool":"transcribe","dir":"/films/Night","inputs":[],)"
            R"("output":null,"settings":{"a":{"b":null,"y":true},"f":1.149999976158142,"z":1},)"
            R"("state":"queued","parts_done":0,"parts_total":0,"note":"","part_fraction":0.0,"problems":0,)"
            R"("error":"Resume to try again.","log":[],"created_at":11,"updated_at":12})");
}

// A film folder can be moved or copied with its records inside, so the job's folder follows from
// where the file lies, and the work folder follows from that and the id.
TEST(JobsRecord, LoadsItsFolderFromWhereTheFileLies) {
  auto dir = temp_dir("film");
  auto file = Job::path(dir, "split-00ff");
  write_text(file, file_text());
  Job job = Job::load(file);
  EXPECT_EQ(job.dir, dir);  // not "/somewhere/else"
  EXPECT_EQ(job.work_dir(), dir / ".work" / "split-00ff");
  EXPECT_EQ(job.state, JobState::Running);
  EXPECT_EQ(job.parts_done, 1u);
  EXPECT_FLOAT_EQ(job.part_fraction, 0.25f);
  EXPECT_FALSE(job.output);
  EXPECT_TRUE(json::same(job.settings, json::parse(R"({"a": [1.5, -2], "b": 1})")));

  // A save goes back to the same file, and what it wrote loads as it was.
  job.save();
  // The settings were stored with "b" before "a", so the two records are compared by the text they
  // write, which sorts the keys.
  Job again = Job::load(file);
  EXPECT_EQ(again.pretty(), job.pretty());
}

TEST(JobsRecord, RefusesFilesThatAreNotJobRecords) {
  struct Case { const char* name; std::string text; std::string error; };
  // Each case spoils one thing and names a piece of the message it must give. Names of states and
  // tools are matched with their case, and a count must be spelled as an integer: 1.0 is refused
  // although its value is whole. A field given twice is an error, not a matter of the last one
  // winning.
  const Case cases[] = {
      {"missing note", file_text("  \"note\": \"\",\n", ""), "missing field `note`"},
      {"missing problems", file_text("  \"problems\": 0,\n", ""), "missing field `problems`"},
      {"duplicate", file_text("\"state\": \"running\",", "\"state\": \"running\", \"state\": \"paused\","),
       "duplicate field `state`"},
      {"log line without text", file_text(R"({"at": 5, "text": "Started"})", R"({"at": 5})"),
       "missing field `text`"},
      {"state", file_text("\"running\"", "\"Running\""), "unknown variant `Running`"},
      {"tool", file_text("\"split\"", "\"Split\""), "Split"},
      {"negative count", file_text("\"parts_done\": 1", "\"parts_done\": -1"), "invalid value: integer `-1`"},
      {"fractional count", file_text("\"parts_done\": 1", "\"parts_done\": 1.0"), "invalid type: floating point"},
      {"fraction null", file_text("\"part_fraction\": 0.25", "\"part_fraction\": null"), "invalid type: null"},
      {"trailing text", file_text() + " x", "trailing characters"},
      {"id with a path in it", file_text("\"id\": \"split-00ff\"", "\"id\": \"../../victim\""), "job id"},
      {"empty id", file_text("\"id\": \"split-00ff\"", "\"id\": \"\""), "job id"},
  };
  auto dir = temp_dir("film");
  for (const auto& c : cases) {
    auto file = dir / ".work" / "jobs" / "x.json";
    write_text(file, c.text);
    try {
      Job::load(file);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const Error& e) {
      // Bad ids are reported with the same kind as broken JSON, so a caller can treat every
      // unusable record alike. Only a piece of the text is compared, which leaves room for a
      // position or other detail around it.
      EXPECT_EQ(e.kind(), Error::Kind::Json) << c.name;
      EXPECT_NE(e.text().find(c.error), std::string::npos) << c.name << ": " << e.text();
    }
  }

  // Unknown keys are skipped, and output and error may be left out.
  std::string lean = file_text("  \"output\": null,\n", "  \"extra\": {\"deep\": [1]},\n");
  // 17 is the length of the erased line: two spaces, the key with its colon, a space, null, the
  // comma and the line break.
  lean.erase(lean.find("  \"error\": null,\n"), 17);
  write_text(dir / ".work" / "jobs" / "y.json", lean);
  // The file is called y.json while its id is "split-00ff": loading does not ask that the two
  // agree.
  Job lean_job = Job::load(dir / ".work" / "jobs" / "y.json");
  EXPECT_FALSE(lean_job.output);
  EXPECT_FALSE(lean_job.error);

  try {
    Job::load(dir / "nothing.json");
    ADD_FAILURE() << "a missing file loaded";
  } catch (const Error& e) {
    // A file that is not there is an Io error with the system's own text, so a caller can tell it
    // from a record that is there but cannot be read.
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  }
}

TEST(JobsRecord, KeepsTheNewest200LogLines) {
  Job job;
  for (int i = 0; i < 201; ++i) job.log("line " + std::to_string(i));
  ASSERT_EQ(job.log_lines.size(), 200u);
  EXPECT_EQ(job.log_lines.front().text, "line 1");
  EXPECT_EQ(job.log_lines.back().text, "line 200");
  EXPECT_EQ(job.log_lines.back().at, job.updated_at);
  EXPECT_GT(job.updated_at, 0u);
}

TEST(JobsRecord, ResumesAnUnfinishedRequestAndRenewsAChangedOne) {
  auto dir = temp_dir("film");
  const std::string id = "split-00ff";
  auto work = dir / ".work" / id;
  auto settings = json::parse(R"({"every": 600, "title": "Night"})");

  Job first = Job::resume_or_new(dir, id, Tool::Split, {"/films/a.mp4"}, settings, 3);
  EXPECT_EQ(first.state, JobState::Queued);
  EXPECT_TRUE(first.log_lines.empty());

  // A job part-way through, with something in its work folder.
  first.state = JobState::Failed;
  first.parts_done = 2;
  first.error = "Split failed: no reason given";
  first.log("Failed: Split failed: no reason given");
  first.save();
  write_text(work / "chunk-1.mp4", "x");
  // The bytes are kept so that the check below can show that a resume leaves the record on disk
  // untouched, its time and log included.
  const std::string saved = read_text(Job::path(dir, id));

  // Same request: keys in another order, an integer built signed, a doubled
  // separator, another part count. The record comes back as it was saved.
  json::Value same_settings = json::Value::object();
  same_settings["title"] = "Night";
  same_settings["every"] = static_cast<int>(600);
  // The part count is not part of what makes a request the same. The 9 given here is ignored and
  // the saved 3 stays, as the finished parts were counted against it.
  Job resumed = Job::resume_or_new(dir, id, Tool::Split, {"/films//a.mp4/"}, same_settings, 9);
  EXPECT_EQ(resumed.pretty(), first.pretty());
  EXPECT_EQ(resumed.parts_total, 3u);
  EXPECT_EQ(read_text(Job::path(dir, id)), saved);
  EXPECT_TRUE(fs::exists(work / "chunk-1.mp4"));

  struct Case { const char* name; std::vector<fs::path> inputs; json::Value settings; };
  // Equal in value is not enough for settings: 600.0 is another request than 600. The last case
  // keeps the settings and changes only the input.
  const Case changed[] = {
      {"another value", {"/films/a.mp4"}, json::parse(R"({"every": 601, "title": "Night"})")},
      {"a float for an integer", {"/films/a.mp4"}, json::parse(R"({"every": 600.0, "title": "Night"})")},
      {"another input", {"/films/b.mp4"}, settings},
  };
  for (const auto& c : changed) {
    // Puts the base request back before each change. In the first round it resumes the failed job
    // from above; in later rounds it replaces the changed request that the round before left
    // behind.
    Job old = Job::resume_or_new(dir, id, Tool::Split, {"/films/a.mp4"}, settings, 3);
    old.state = JobState::Paused;
    old.save();
    // Gives the work folder something to lose, or its absence below would say nothing about
    // wiping.
    write_text(work / "chunk-1.mp4", "x");
    Job renewed = Job::resume_or_new(dir, id, Tool::Split, c.inputs, c.settings, 3);
    EXPECT_EQ(renewed.state, JobState::Queued) << c.name;
    EXPECT_FALSE(fs::exists(work)) << c.name;
    // The new record is already on disk when the call returns, so a crash right after it cannot
    // bring the old request back.
    EXPECT_EQ(Job::load(Job::path(dir, id)).pretty(), renewed.pretty()) << c.name;
  }

  // A finished job is never resumed.
  Job done = Job::resume_or_new(dir, id, Tool::Split, {"/films/a.mp4"}, settings, 3);
  done.state = JobState::Done;
  done.parts_done = 3;
  done.save();
  write_text(work / "chunk-1.mp4", "x");
  // The request is the very same, so only the state Done can be the reason for starting over with
  // no parts done.
  Job fresh = Job::resume_or_new(dir, id, Tool::Split, {"/films/a.mp4"}, settings, 3);
  EXPECT_EQ(fresh.state, JobState::Queued);
  EXPECT_EQ(fresh.parts_done, 0u);
  EXPECT_FALSE(fs::exists(work));
}

TEST(JobsRecord, ARenewedRequestKeepsThePaidAnswersItsKindNames) {
  auto dir = temp_dir("film");
  auto outside = temp_dir("elsewhere");
  write_text(outside / "film.mp4", "not the job's");
  const std::string id = "publish-00ff";
  const auto work = dir / ".work" / id;
  // Looks at the last part of the path only, so a reply inside a subfolder counts as well. rfind
  // from position 0 can match only at the start: "upload.part" fails and "reply-1.json" passes.
  const Kept paid = [](const fs::path& name) { return name.filename().string().rfind("reply", 0) == 0; };

  Job old = Job::resume_or_new(dir, id, Tool::Publish, {}, json::parse(R"({"title": "A"})"), 3, paid);
  old.state = JobState::Failed;
  old.parts_done = 2;
  old.save();
  write_text(work / "reply-1.json", "paid");
  write_text(work / "batches" / "reply-2.json", "paid too");
  write_text(work / "batches" / "chunk.tmp~", "x");
  write_text(work / "upload.part", "x");
  write_text(work / "scratch" / "frame.jpg", "x");
  // The link leads to a folder with a file of its own. Deleting through it would lose that file,
  // which the check on film.mp4 would show.
  fs::create_directory_symlink(outside, work / "linked");

  // The title changes from A to B while the old run is unfinished, so this is a renewal. "batches"
  // survives because a kept file lies in it, though its other file goes; "scratch" holds nothing
  // to keep and goes whole.
  Job renewed = Job::resume_or_new(dir, id, Tool::Publish, {}, json::parse(R"({"title": "B"})"), 3, paid);
  EXPECT_EQ(renewed.state, JobState::Queued);
  EXPECT_EQ(renewed.parts_done, 0u);
  EXPECT_EQ(read_text(work / "reply-1.json"), "paid");
  EXPECT_EQ(read_text(work / "batches" / "reply-2.json"), "paid too");
  // symlink_status looks at the link itself. A plain exists would follow it, and would miss a link
  // whose target is gone.
  for (const char* gone : {"batches/chunk.tmp~", "upload.part", "scratch", "linked"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / gone))) << gone;
  EXPECT_EQ(read_text(outside / "film.mp4"), "not the job's");  // a link is removed, never followed

  // A kind that keeps nothing still starts from an empty folder.
  Job::resume_or_new(dir, id, Tool::Publish, {}, json::parse(R"({"title": "C"})"), 3);
  // Without the predicate the two replies go too, and the folder itself is gone rather than left
  // empty.
  EXPECT_FALSE(fs::exists(work));
}

// What the first log line of a record that takes an unfinished run's place
// says of that run.
TEST(JobsRecord, SaysWhatAReplacedRunHad) {
  struct Case {
    const char* name;
    JobState state;
    const char* settings;  // the new request's; the replaced run had {"engine": "scribe", "glossary": {…}}
    std::vector<fs::path> inputs;
    const char* had;
  };
  // Running and queued runs are both called "unfinished", while paused and failed ones are named
  // as such. A short value is quoted, a long one only named as "another", a key that is new is
  // said to have been missing, and an input is shown by its file name without the folder.
  const Case cases[] = {
      {"another engine", JobState::Paused, R"({"engine": "gemini", "glossary": {"Night": "យប់", "River": "ទន្លេ", "Temple": "វត្ត"}})",
       {"/films/a.mp4"}, R"(paused run of this job, which had engine "scribe")"},
      {"a long value, only named", JobState::Failed, R"({"engine": "scribe", "glossary": {}})", {"/films/a.mp4"},
       "failed run of this job, which had another glossary"},
      {"a key it had not", JobState::Running, R"({"engine": "scribe", "glossary": {"Night": "យប់", "River": "ទន្លេ", "Temple": "វត្ត"}, "only": [3]})",
       {"/films/a.mp4"}, "unfinished run of this job, which had no only"},
      {"another input", JobState::Queued, R"({"engine": "scribe", "glossary": {"Night": "យប់", "River": "ទន្លេ", "Temple": "វត្ត"}})",
       {"/films/b.mp4"}, "unfinished run of this job, which had input a.mp4"},
  };
  for (const Case& c : cases) {
    // Only the state, the settings and the inputs are filled in, and nothing is saved: the line is
    // worked out from these against the new request.
    Job saved;
    saved.state = c.state;
    saved.settings = json::parse(R"({"engine": "scribe", "glossary": {"Night": "យប់", "River": "ទន្លេ", "Temple": "វត្ត"}})");
    saved.inputs = {"/films/a.mp4"};
    EXPECT_EQ(replaced_line(saved, json::parse(c.settings), c.inputs),
              std::string("Replaces the ") + c.had +
                  ". What it paid for is kept: started again with those settings, it asks for nothing it already has.")
        << c.name;
  }
}

// Requests of one id share its shelf. A record in place of another request's
// unfinished run says what it replaces and keeps what that run paid for; the
// very same request run again after it finished forgets the answers that run
// used, and nothing else forgets one.
TEST(JobsRecord, OnlyTheSameRequestRunAgainForgetsWhatItsFinishedRunUsed) {
  const auto dir = temp_dir("film");
  const std::string id = "transcribe-00ff";
  const json::Value scribe = json::parse(R"({"engine": "scribe", "rules": {"max_chars": 42}})");
  const json::Value gemini = json::parse(R"({"engine": "gemini", "rules": {"max_chars": 42}})");
  const auto start = [&](const json::Value& settings) {
    return Job::resume_or_new(dir, id, Tool::Transcribe, {"/films/a.mp4"}, settings, 3);
  };
  // Takes the job by value, so the caller's own object keeps the state it started with and only
  // the file changes. The next start goes by the file.
  const auto stop = [](Job job, JobState state) {
    job.state = state;
    job.save();
  };

  Job first = start(scribe);
  first.shelf().keep("scribe.json", "paid");
  stop(first, JobState::Paused);

  // Another engine is another request, and the first run was only paused. So the new record
  // carries the line about it, and scribe.json stays on the shelf for a later return to those
  // settings.
  Job second = start(gemini);
  ASSERT_EQ(second.log_lines.size(), 1u);
  EXPECT_EQ(second.log_lines[0].text,
            "Replaces the paused run of this job, which had engine \"scribe\". What it paid for is kept: started "
            "again with those settings, it asks for nothing it already has.");
  // The line is in the saved file too, not just in the object handed back.
  EXPECT_EQ(Job::load(Job::path(dir, id)).log_lines.size(), 1u);
  second.shelf().keep("gemini.json", "paid");
  stop(second, JobState::Done);

  // Another request after a finished run: a new record, without a word, and every answer kept.
  Job third = start(scribe);
  EXPECT_TRUE(third.log_lines.empty());
  // Asking with has does not count as using an answer: this run asks about gemini.json, and the
  // next start still leaves it on the shelf. The find below is the use that matters.
  EXPECT_TRUE(third.shelf().has("gemini.json"));
  EXPECT_EQ(third.shelf().find("scribe.json").value_or(""), "paid");
  stop(third, JobState::Done);

  // The same request run again: what its run used goes, the other request's stays.
  const Job fourth = start(scribe);
  // The third run had these settings and finished, so this is a run again. It must ask anew, and
  // scribe.json is forgotten; gemini.json belongs to the other request and stays.
  EXPECT_EQ(fourth.state, JobState::Queued);
  EXPECT_FALSE(fourth.shelf().has("scribe.json"));
  EXPECT_TRUE(fourth.shelf().has("gemini.json"));
}

// An unfinished run of the folder that was given an answer from another
// run's shelf reads it again as it resumes: that run's run again leaves it,
// and forgets the rest of what it used. Once the reader has finished, the
// next run again forgets it too.
TEST(JobsRecord, RunAgainLeavesWhatAnUnfinishedRunWasGivenFromItsShelf) {
  // Both ids use the same settings, so what happens to an answer depends on the runs' states and
  // on who used it, not on a changed request.
  const auto dir = temp_dir("film");
  const json::Value settings = json::parse(R"({"only": null})");
  const auto start = [&](const std::string& id) {
    return Job::resume_or_new(dir, id, Tool::Translate, {"/films/a.en.srt"}, settings, 3);
  };
  const auto stop = [](Job job, JobState state) {
    job.state = state;
    job.save();
  };

  const Job whole = start("translate-00aa");
  whole.shelf().keep("batch-000-reply-1-k1.json", "first batch");
  whole.shelf().keep("batch-001-reply-1-k2.json", "second batch");
  stop(whole, JobState::Done);

  const Job some = start("translate-00aa-0bb");
  // Reads from the other job's shelf, and the giving is remembered: while this run is unfinished,
  // the answer has to stay where it was found.
  EXPECT_EQ(some.shelf().find_on(whole.shelf(), "batch-000-reply-1-k1.json").value_or(""), "first batch");
  stop(some, JobState::Paused);

  // The same request after a finished run would forget both batches. The first is held back by the
  // paused reader; the second has no other reader and goes.
  const Job again = start("translate-00aa");
  // This find also makes the answer one that this run used, which is what lets the last start
  // forget it.
  EXPECT_EQ(again.shelf().find("batch-000-reply-1-k1.json").value_or(""), "first batch");
  EXPECT_FALSE(again.shelf().has("batch-001-reply-1-k2.json"));
  stop(again, JobState::Done);

  // Both runs must be finished before the last start: an unfinished reader would still hold the
  // answer, and an unfinished run under this id would be resumed instead of run again.
  stop(some, JobState::Done);
  const Job third = start("translate-00aa");
  EXPECT_FALSE(third.shelf().has("batch-000-reply-1-k1.json"));
}

TEST(JobsRecord, AWorkFolderThatCannotBeWipedStopsTheNewRecord) {
  auto film = temp_dir("film");
  // A file where the film's .work folder must be: nothing can go below it.
  write_text(film / ".work", "not a folder");
  try {
    Job::resume_or_new(film, "split-00ff", Tool::Split, {}, json::Value::object(), 1);
    ADD_FAILURE() << "saved";
  } catch (const Error& e) {
    // The failure reaches the caller as an Io error and no job is returned, so no run starts on a
    // folder that could not be prepared.
    EXPECT_EQ(e.kind(), Error::Kind::Io) << e.text();
  }
}

TEST(JobsRecord, ListsAFilmsReadableJobsNewestFirst) {
  auto dir = temp_dir("film");
  // A film that has never had a job has no `.work` folder, which gives an empty list and no error.
  EXPECT_TRUE(list(dir).empty());

  // Sets the time by hand, and save writes it as given. The jobs are made in the order 10, 30, 20,
  // so neither that order nor its reverse could pass for newest first.
  auto make = [&](const std::string& id, std::uint64_t updated, JobState state) {
    Job job;
    job.id = id;
    job.tool = Tool::Split;
    job.dir = dir;
    job.state = state;
    job.updated_at = updated;
    job.save();
  };
  make("split-old", 10, JobState::Done);
  make("split-new", 30, JobState::Running);
  make("split-mid", 20, JobState::Failed);
  write_text(dir / ".work" / "jobs" / "garbage.json", "{");
  write_text(dir / ".work" / "jobs" / "notes.txt", "hello");
  fs::create_directories(dir / ".work" / "jobs" / "folder.json");
  // A save that a kill stopped before its rename: the record stays as it was.
  std::string cut_off = read_text(Job::path(dir, "split-new"));
  // The 9 is the length of the word with its two quotes. The leftover claims "done", so a reader
  // that took it for the record would leave the job unpaused below.
  cut_off.replace(cut_off.find("\"running\""), 9, "\"done\"");
  write_text(dir / ".work" / "jobs" / "split-new.tmp~", cut_off);

  std::vector<std::string> ids;
  for (const auto& job : list(dir)) ids.push_back(job.id);
  // The broken file, the text file, the folder with a .json name and the leftover are passed over
  // without an error, and the good records around them are still listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"split-new", "split-mid", "split-old"}));

  mark_interrupted(dir);
  EXPECT_EQ(Job::load(Job::path(dir, "split-new")).state, JobState::Paused) << "the record put in place, not the one cut off";
  EXPECT_EQ(Job::load(Job::path(dir, "split-old")).state, JobState::Done);
}

TEST(JobsRecord, MarksInterruptedJobsPausedAfterACrash) {
  auto dir = temp_dir("film");
  write_text(Job::path(dir, "split-00ff"), file_text());  // left "running" by a crash
  auto failed_file = Job::path(dir, "split-0bad");
  std::string failed = file_text("\"running\"", "\"failed\"");
  // file_text swaps one piece only, so the id is changed by hand. It has to match the path the
  // file lies at; both ids are 10 characters long.
  failed.replace(failed.find("split-00ff"), 10, "split-0bad");
  write_text(failed_file, failed);
  // Makes sure the record can be read. An unreadable one would be passed over, and the unchanged
  // file below would prove nothing about failed jobs.
  ASSERT_EQ(Job::load(failed_file).state, JobState::Failed);
  const std::string failed_before = read_text(failed_file);

  mark_interrupted(dir);

  Job job = Job::load(Job::path(dir, "split-00ff"));
  EXPECT_EQ(job.state, JobState::Paused);
  EXPECT_EQ(job.note, "Paused when the app closed");
  // The "Started" line from the file is still there and one line was added. The time moves with
  // it, from the file's 5 to that line's.
  ASSERT_EQ(job.log_lines.size(), 2u);
  EXPECT_EQ(job.log_lines.back().text, "Paused: the app closed while this was running");
  EXPECT_EQ(job.updated_at, job.log_lines.back().at);
  EXPECT_GT(job.updated_at, 5u);
  // Only a running job is interrupted by a crash. The failed one is not even written again, so its
  // time and its place in the list stay.
  EXPECT_EQ(read_text(failed_file), failed_before);

  // The file's claim about its folder is not followed.
  EXPECT_FALSE(fs::exists("/somewhere/else"));
  // A folder without any jobs is no error.
  mark_interrupted(temp_dir("no-work-folder"));
}

// Two ways out of the film are tried. The work folder for the id "../../victim" would be
// film/.work/../../victim, which is root/victim, and the second file names that same folder as its
// own.
TEST(JobsRecord, ACraftedJobFileTouchesNothingOutsideItsFilm) {
  auto root = temp_dir("root");
  auto film = root / "film";
  auto victim = root / "victim";
  write_text(victim / "keep.txt", "precious");
  // Its id would lead out of the film; its folder claims another film.
  write_text(film / ".work" / "jobs" / "evil.json",
      file_text("\"id\": \"split-00ff\"", "\"id\": \"../../victim\""));
  write_text(film / ".work" / "jobs" / "claims.json",
      file_text("\"dir\": \"/somewhere/else\"", "\"dir\": \"" + victim.string() + "\""));

  // Both files say "running", so each record that loads is changed and saved. That makes this the
  // moment a wrong path would be written to.
  mark_interrupted(film);
  auto jobs = list(film);
  ASSERT_FALSE(jobs.empty());
  // The record with the bad id is not listed at all. The other is, with the film as its folder
  // whatever it claimed; it may appear more than once, as the save went to a file named after its
  // id while claims.json stayed.
  for (const auto& job : jobs) {
    EXPECT_EQ(job.id, "split-00ff");
    EXPECT_EQ(job.dir, film);
  }
  EXPECT_EQ(read_text(victim / "keep.txt"), "precious");
  EXPECT_FALSE(fs::exists(victim / ".work"));
  EXPECT_TRUE(fs::exists(Job::path(film, "split-00ff")));

  // Ids given by a caller are checked the same way.
  for (const char* id : {"", "../x", "a/b", "a b", ".."}) {
    // Checked before any path is built from the id, since a renewal wipes the work folder the id
    // leads to. A lone ".." has no separator and is refused all the same, and so are an empty id
    // and one with a space.
    EXPECT_THROW(Job::path(film, id), Error) << id;
    EXPECT_THROW(Job::resume_or_new(film, id, Tool::Split, {}, {}, 1), Error) << id;
  }
  EXPECT_EQ(read_text(victim / "keep.txt"), "precious");
}

}  // namespace
}  // namespace varnelle::jobs
