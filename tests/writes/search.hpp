// The search of every write point. For a scenario (one job kind's small run,
// or one save), a clean run lists every write that lands in the library or
// the configuration folder (a rename, or a flush that no rename follows);
// then, for each write i:
//   crash  the folders as a kill just before write i leaves them (copied
//          during the clean run, with the studio and all it started
//          stopped), opened by a
//          new studio process (start-up sweep first), and the next step a
//          user takes: Resume, an edit then Resume, a run of some cues, Start
//          over, Run again, Try again, or the save again;
//   full   write i and every one after it fail with "No space left on
//          device"; the user frees space and (a) takes the next step in the
//          same studio, or (b) closes it, starts it again and takes it there;
//   full-close  at call k that the quit waits for (a billed call, or a
//          post to a site), the disk fills and the user closes the studio
//          while the call is under way, as the shell's close does; then (a)
//          frees space and closes again, or (b) closes again without; a new
//          studio takes the next step;
//   full-quit  at each write that lands a billed call's answer, the disk
//          refuses that file alone, the job fails holding the answer, and
//          the user quits with no more room, so the answer goes; a new
//          studio takes the next step;
//   full-kill  at each write that lands a billed answer, for every call
//          the door runs (a job's or a press's), the disk refuses that file
//          alone, the answer is held in memory, and the studio is killed
//          just before its next write (or once the action ends); a new
//          studio takes the next step, which tells the loss before it bills
//          that request again, and nothing is billed twice untold;
//   lost   at billed call k, the service does the work and its answer then
//          fails in each way a network fails it (a gateway's 502 or 504
//          page, the connection closed before a byte, the answer cut
//          midway, a stall past the limit); then (a) the next step in the
//          same studio, or (b) a new studio takes it.
// Every new studio a case opens has its start-up sweep cut too, at each of
// the sweep's own writes (a record, a note forgotten, a full dub's state):
// a kill just before it, or a full disk at it, then the next start and the
// one after must leave the library telling what one clean sweep does.
// Each case is checked against the clean run: the same products, no paid
// request asked again once its answer was on disk, no job finished over a
// missing or stale output, an edit kept on its cue and every other product
// what each case with the same edit made, every failure naming the step
// that mends it, and (for a save) what the user sees is the film as it was
// before the save or after it, never half of each. The clean run, the
// oracle, keeps the rules itself: its job ends with no problems, and every
// paid answer lands on disk before the thread that keeps it writes anything
// else.
//
// Every studio runs in a process of its own (this test program started again
// on one order), so nothing a killed studio held in memory reaches the next;
// the fake services live in the test's own process for the whole search, so
// they count every request of every studio. The user's keychain is a file in
// the configuration folder, so it outlives a studio as the system's does and
// is taken with that folder. The test's process runs no studio and starts
// its children without forking (platform/process).
//
// A row of the table is a Scenario; rows of each kind live in their own file.
// A row's cases are shared among `shards` tests, which ctest runs side by
// side: each plays the clean run, then takes every mode's cases at the
// writes that fall to it by their keys (Shard). A row's pass
// (Writes/Clean.Row/<row>) plays its clean run alone, so a slow build (the
// address sanitizer's) can run each row once. The media a row makes is made
// once and copied (media_cache).
// VARNELLE_WRITE_SEARCH=deep tries every step at every write (the default
// turns the steps over the writes) and searches the rows marked deep_only
// too; VARNELLE_WRITE_CASE=<mode>:<write>[:<step>] replays one case, as each
// failure names it.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/http_server.hpp"
#include "support/file_keystore.hpp"
#include "support/studio.hpp"

namespace varnelle::testing::writes {

// One studio process: a new studio on the library, opened as the real start
// opens it (the start-up sweep first), and what this process tells the search.
class Driver {
 public:
  explicit Driver(std::filesystem::path film);
  ~Driver();

  // The user's keychain, which outlives a studio: a file in the
  // configuration folder, so the search takes it with that folder.
  FileStore keychain{FakeShell().config_dir() / "keychain.test.json"};
  Studio studio{Studio::AsSaved{}, keychain};
  const std::filesystem::path film;  // the scenario's film folder
  // The folder the action's job lies in: the film folder, unless the clean
  // run's job lay elsewhere (a split's lies in its output folder).
  std::filesystem::path jobs = film;

  // The command as the page calls it. A failure's text is noted: the search
  // checks that it tells the user what to do.
  commands::Answer call(const std::string& name, const json::Value& args);
  // The reply's value; a failure is noted and thrown as an Error.
  json::Value ok(const std::string& name, const json::Value& args);
  // Waits until the task of job `id` has ended and answers the record as it
  // was last reported to the page (the job file when none was); a job that
  // failed is noted. An id that does not end within two minutes is noted as
  // stuck.
  json::Value finish(const std::string& id);
  // Starts a job with the command and waits for it: its record as it ended.
  json::Value run(const std::string& name, const json::Value& args);

  // What the search learns of this process.
  json::Value& report() { return report_; }
  // Notes a failure the page shows otherwise than as a command's answer
  // (a full dub that stopped failed): the search checks its text too.
  void note(const std::string& from, const std::string& text);

 private:
  json::Value report_ = json::Value::object();
};

// Saves the key of `id` in the studio's keychain and in the memory the
// engines read, as a user who added it in Settings.
void with_key(Driver& d, keys::KeyId id);

// An edit of one cue of an SRT file that the user made.
struct Edit {
  std::filesystem::path file;
  std::uint32_t n = 0;
  std::string text;
};

// One paid request a fake service answered: what it asked (the same question
// gives the same text), the answer's bytes, and when the service answered it.
struct PaidAsk {
  std::string asked;
  std::string answer;
  std::chrono::steady_clock::time_point at;
};

// The fake services of a scenario, alive in the test's process for the whole
// search, and what studio processes need to reach them.
class Services {
 public:
  Services();
  // A fake kept alive with the services; returned to set it up.
  template <class Fake, class... Args>
  Fake& make(Args&&... args) {
    auto fake = std::make_shared<Fake>(std::forward<Args>(args)...);
    fakes_.push_back(fake);
    return *fake;
  }
  // Set in each studio process's environment.
  std::map<std::string, std::string> env;
  // Counts `server`'s requests that `paid` names (the text of what they ask;
  // none for a free one) as paid ones.
  void paid(const FakeServer& server, std::function<std::optional<std::string>(const SeenRequest&)> asked);

  // Counts what `made` lists as posts: things a studio made at a service (a
  // series, an episode on a publishing site), none of which may ever be made
  // twice, whatever the disk held.
  void posted(std::function<std::vector<PaidAsk>()> made);
  // How a fake that keeps what studios made there (a site's series and
  // episodes) goes back to how it stood at a moment: before each case, the
  // moment of the crash in the clean run, or the clean run's start for a
  // full disk. A fake that keeps nothing needs none.
  void rewinds(std::function<void(std::chrono::steady_clock::time_point)> to);
  void rewind(std::chrono::steady_clock::time_point to) const;

  // The hook a fake calls as a call arrives that the studio's quit waits
  // for, before it answers: a billed call, whose answer is paid once sent,
  // or (`billed` false) a post that the site carries out. `fail` makes the
  // fake's answer to this call fail as a fate says, after its work
  // (FakeServer::fail_after_work), when fail_lasting() chose this call.
  std::function<void()> lasting(bool billed = true, std::function<void(Fate)> fail = {});
  // From now on, the answer to lasting call `k` (counted from 0 as
  // hold_lasting counts) fails as `fate` once the service has done its
  // work; none: every answer goes out whole.
  void fail_lasting(std::optional<std::pair<std::size_t, Fate>> k);
  // From now on, lasting call `k` (counted from 0) is held unanswered until
  // the file "closing" stands in `gate`, the file "asked" put there as it
  // came, so that a studio can be closed while the call is under way; none
  // holds no call. Answers the lasting calls that came since the last call,
  // in order: whether each was billed.
  std::vector<bool> hold_lasting(std::optional<std::size_t> k, const std::filesystem::path& gate = {});

  // Every paid request so far, per server, in the order they came.
  std::vector<std::vector<PaidAsk>> asks() const;
  // Every post so far, per service, in the order they came.
  std::vector<std::vector<PaidAsk>> posts() const;

 private:
  using Log = std::function<std::vector<PaidAsk>()>;
  std::vector<std::shared_ptr<void>> fakes_;
  std::vector<Log> logs_;
  std::vector<Log> posts_;
  std::vector<std::function<void(std::chrono::steady_clock::time_point)>> rewinds_;
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

// The folders a scenario prepares its film in.
struct World {
  std::filesystem::path library;  // the settings' library folder
  std::filesystem::path config;   // the configuration folder, settings.json in it
  std::filesystem::path film;     // the scenario's film folder in the library
};

// A crash before each write; a full disk at each write, freed, then the next
// step in the same studio (full-a) or after a restart (full-b); a billed
// answer's file alone refused at its write, then a kill (full-kill).
enum class Mode { Crash, Full, FullRestart, FullKill };

struct Scenario {
  std::string name;  // "transcribe-assemblyai": letters, digits and "-"
  // Test process: the fake services studio processes reach.
  std::function<void(Services&)> services = [](Services&) {};
  // Test process: the film and the settings, as files (no studio runs here).
  std::function<void(const World&)> prepare;
  // A studio process, once before the search: work that brings the film to
  // where the search begins (a finished translation before its save).
  std::function<void(Driver&)> ready;
  // Every studio process, first: the keys a user's keychain holds and the
  // engines' addresses from the environment.
  std::function<void(Driver&)> open = [](Driver&) {};
  // The user's action the search looks into: a start (answers the job's id,
  // once the job has ended) or a save (answers none).
  std::function<std::optional<std::string>(Driver&)> act;
  // While the job stands paused: an edit of a line the run has written (none
  // while it has written none); none for kinds without one.
  std::function<std::optional<Edit>(Driver&)> edit;
  // While the job stands paused: another run of some cues of the same film,
  // to its end; none for kinds without one.
  std::function<void(Driver&)> some_cues;
  // Whether the screen offers Start over for the job (the Publish screen
  // does not: what a job posted stays on the site).
  bool start_over = true;
  // Whether the jobs list shows the job to a studio started again; when not
  // (a split's lies in its output folder, outside the films), the user's
  // next step there is to start it again.
  bool listed = true;
  // For an action whose work is followed by a record other than a job's (a
  // full dub's chain.json): the state the page shows of it, named as a
  // job's ("none", "paused", "failed", "done"), read from the film's files.
  // The page's steps then take the action again to go on (Resume, Try
  // again, Run again), `discard` it to start over, and the case ends "done".
  std::function<std::string(const std::filesystem::path& film)> state;
  // What Start over does to such work before the action starts it again.
  std::function<void(Driver&)> discard;
  // What the user sees of the film in the screen's editor. After a crash it
  // must be the film before the action or after it, never half of each; a
  // save's must be the clean run's once it is done again.
  std::function<json::Value(Driver&)> view;
  // The files the action makes, relative to the film folder (a folder: its
  // files, by name); film.json is compared by the records of these files
  // (their time left out).
  std::vector<std::string> products;
  // Members of JSON products and records that differ between two clean runs
  // (a time a step took), left out wherever they stand when compared.
  std::vector<std::string> varying;
  // Members of JSON products that depend on when an edit came (a failure
  // noted on the edited line by a run that tried it before the edit), left
  // out where cases with the same edit are compared with each other.
  std::vector<std::string> edit_varying;
  // Searched only in the deep search (and when a case of it is replayed):
  // its writes are another row's, in the same order, at a cost of its own.
  bool deep_only = false;
  // For a row whose action runs jobs that rows of their own search write by
  // write (the full dub's steps): whether the default run tries write `i`
  // of the clean run's `writes` (as Written lists them) in `mode`; deep
  // mode tries every write. None: every write.
  std::function<bool(const json::Value& writes, std::size_t i, Mode mode)> focus;
  // How many tests share the row's cases, so that none runs long.
  std::size_t shards = 1;
  // Whether the start-up sweep tells a billed answer of the action's job
  // lost: where its note lies on the job's shelf. A voice line's lies in the
  // clip cache that a folder's jobs share, so the next run of the job tells
  // it, before it asks anything again.
  bool told_at_start = true;
};

// One of the tests that share a row's cases. Each plays a clean run of its
// own, and the cases fall to them by the keys of the writes (as Written
// names a write), which are the same in every clean run of a row: so the
// shards take every case between them, once. A crash falls to a shard by
// its key alone, so the clean run knows where to keep a copy of the
// folders; the full disks then go, in the order of their keys, each to the
// shard with the least work so far.
struct Shard {
  std::size_t index = 0;
  std::size_t count = 1;
  // Whether the crash before the write of `key` is this shard's.
  bool crashes_at(const std::string& key) const;
  // As a test's parameter shows it: "2 of 6".
  friend void PrintTo(const Shard& shard, std::ostream* out) { *out << shard.index + 1 << " of " << shard.count; }
};

// Runs the search of `scenario` over `shard`'s cases; every problem fails
// the test, naming the case and how to replay it.
void search(const Scenario& scenario, Shard shard);
// Plays the clean run of `scenario` alone, with the checks it makes.
void clean_pass(const Scenario& scenario);

// The entry of a studio process: the order file names the scenario and what
// to do. Answers the process's exit status.
int studio_process(const char* order_file);

// Every row of the table, each kind's from its own file.
const std::vector<Scenario>& scenarios();

}  // namespace varnelle::testing::writes
