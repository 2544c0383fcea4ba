// What the searches' models share: the answers the studio must still keep,
// by the shelf they were asked for; the runs the jobs list must still offer
// to resume; and the driving of one run to where a step stops it.
#pragma once
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/lasting.hpp"
#include "core/paid.hpp"
#include "sequences/ledger.hpp"
#include "sequences/life.hpp"
#include "sequences/search.hpp"
#include "support/bounds.hpp"

namespace varnelle::sequences {

// The answers the studio was billed for that it must keep, each under the
// shelf it was asked for (a job's id, or a shelf of its own). Every shelf is
// of the one film folder, and an answer serves any run that asks the very
// same request, so a request asked again while its answer lies on any shelf
// breaks the sequence. An answer is asked for again only once a step forgot
// it rightly.
class KeptAnswers {
 public:
  // Takes what the services answered since the last step, asked for `shelf`.
  void take(const std::vector<Asked>& asked, const std::string& shelf) {
    for (const Asked& a : asked) {
      if (!a.answered) continue;
      for (const auto& [key, how] : kept_)
        if (key.second == a.request)
          check(false,
                how == "in progress" ? "a begun answer is lost on pause, and asked again"
                : key.first == shelf ? "a billed request is asked again while its answer is kept"
                                     : "a billed request is asked again while another run of the film keeps its answer",
                a.request + " asked again" + (key.first == shelf ? "" : " for " + shelf + ", kept for " + key.first));
      if (a.how != kUnusable) kept_[Key{shelf, a.request}] = a.how;
    }
  }
  // Every answer on `shelf` is rightly forgotten: a run of a finished request again.
  void forget_shelf(const std::string& shelf) {
    std::erase_if(kept_, [&](const auto& e) { return e.first.first == shelf; });
  }
  void forget(const std::string& shelf, const std::string& request) { kept_.erase(Key{shelf, request}); }
  bool kept(const std::string& shelf, const std::string& request) const {
    return kept_.count(Key{shelf, request}) > 0;
  }

  // An answer that says nothing usable: the studio asks again, rightly.
  static constexpr const char* kUnusable = "some lines empty";

 private:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::string> kept_;  // → what its answer said
};

// What the studio must still hold on disk of what it was billed for: every
// answer a shelf held after one step is there after the next, unless that
// step ran the very same finished request again, which forgets what its
// last run used, as the studio's own notes of that run name it, but for
// what another unfinished run was given, as its notes name it. The model's
// requests say nothing of which answer lies in which file, and a model that
// forgets a whole shelf at a Run again would pass a studio that forgets
// more; so the files themselves are followed, and an answer gone while a
// request still needs it breaks the sequence though nothing asks again yet.
class ShelfFiles {
 public:
  // The shelves are the folders in `shelves`, one a job.
  explicit ShelfFiles(std::filesystem::path shelves) : shelves_(std::move(shelves)) {}

  // Before the very same finished request runs again on `shelf`: it forgets
  // what its last run used, as noted in `notes`, the run's folder of notes,
  // but for the answers named in `given`, which unfinished runs were given.
  void run_again(const std::string& shelf, const std::filesystem::path& notes,
                 const std::set<std::string>& given = {}) {
    std::error_code ec;
    for (const auto& note : std::filesystem::directory_iterator(notes, ec))
      if (!given.count(note.path().filename().string())) held_[shelf].erase(note.path().filename().string());
  }
  void check() {
    std::map<std::string, std::set<std::string>> now;
    std::error_code ec;
    for (const auto& shelf : std::filesystem::directory_iterator(shelves_, ec))
      for (const auto& entry : std::filesystem::directory_iterator(shelf.path(), ec))
        if (const std::string name = entry.path().filename().string();
            entry.is_regular_file(ec) && !name.ends_with("tmp~") && !name.ends_with(".asked"))  // a note is no answer
          now[shelf.path().filename().string()].insert(name);
    for (const auto& [shelf, names] : held_)
      for (const std::string& name : names)
        sequences::check(now[shelf].count(name) > 0, "an answer is forgotten while a request still needs it",
                         shelf + "/" + name + " is gone");
    held_ = std::move(now);
  }

 private:
  std::filesystem::path shelves_;
  std::map<std::string, std::set<std::string>> held_;  // by shelf, the names of the answers it holds
};

// The runs the jobs list offers to resume (paused or failed), as it listed
// them after the last step; and the check, after each step, that nothing is
// held in memory.
class UnfinishedRuns {
 public:
  // `request` is what of a job's settings the user asked for: a record
  // remade for the same request over changed inputs takes over nothing.
  // `taken_by` names the fault of a start that silently takes over a run's
  // record, from the run's settings and the start's.
  // `in_place` says whether a start may replace such a run at all, saying
  // so: only a start of the same work (the whole file again, with other
  // options) may; another request (a run of some cues in place of the whole
  // file's) takes over a run the user never let go of, whatever it says.
  // `key` names a listed job's run: its id, or where jobs of several
  // folders share ids, its folder and its id (run_key).
  using Settings = std::function<json::Value(json::Value settings)>;
  using TakenBy = std::function<std::string(const json::Value& run, const json::Value& start)>;
  using InPlace = std::function<bool(const json::Value& run, const json::Value& start)>;
  using Key = std::function<std::string(const json::Value& job)>;
  explicit UnfinishedRuns(
      Settings request = [](json::Value s) { return s; },
      TakenBy taken_by = [](const json::Value&, const json::Value&) {
        return "a start takes over the record of an unfinished run with other settings, and says nothing";
      },
      InPlace in_place = [](const json::Value&, const json::Value&) { return true; },
      Key key = [](const json::Value& job) { return job["id"].get<std::string>(); })
      : request_(std::move(request)),
        taken_by_(std::move(taken_by)),
        in_place_(std::move(in_place)),
        key_(std::move(key)) {}

  // A run's key by its folder and its id.
  static std::string run_key(const json::Value& job) {
    return job["dir"].get<std::string>() + "\n" + job["id"].get<std::string>();
  }

  // After a step that took on the jobs `took` (resumed, discarded, or
  // started anew): every other run is still listed as it was; a run the step
  // replaced with one of other settings was replaced with a word saying so.
  // No job stopped holding what it was billed for in memory only: with no
  // full disk, every answer is written, so a quit loses nothing.
  void check(Life& life, const std::set<std::string>& took,
             const std::function<std::string(const json::Value& settings)>& words) {
    std::map<std::string, json::Value> now;
    std::map<std::string, json::Value> all;
    for (const json::Value& job : life.jobs()) {
      all[key_(job)] = job;
      if (job["state"] == "paused" || job["state"] == "failed") now[key_(job)] = job;
      const std::string error = job["error"].is_string() ? job["error"].get<std::string>() : "";
      sequences::check(error.find("could not be saved") == std::string::npos, "an answer is held in memory", error);
    }
    for (const auto& [id, was] : runs_) {
      const auto it = all.find(id);
      if (took.count(id)) {
        if (it == all.end() || request_(it->second["settings"]) == request_(was["settings"])) continue;
        const json::Value& log = it->second["log"];
        const bool told = in_place_(was["settings"], it->second["settings"]) &&
                          std::any_of(log.begin(), log.end(), [](const json::Value& l) {
                            const std::string text = l["text"];
                            return text.starts_with("Replaces the ") || text.find("starts afresh") != std::string::npos;
                          });
        sequences::check(told, taken_by_(was["settings"], it->second["settings"]),
                         words(was["settings"]) + " was " + was["state"].get<std::string>() + ", then " +
                             words(it->second["settings"]) + " started");
        continue;
      }
      sequences::check(now.count(id) && now[id]["settings"] == was["settings"], "a paused run is no longer listed",
                       id + " (" + words(was["settings"]) + ")");
    }
    runs_ = std::move(now);
  }
  const std::map<std::string, json::Value>& runs() const { return runs_; }
  // The runs (id, listed job) in the order of what they ask, the same in
  // every process: an id is made from paths and addresses that are not.
  std::vector<std::pair<std::string, json::Value>> in_order(
      const std::function<std::string(const json::Value& settings)>& words) const {
    std::map<std::string, std::pair<std::string, json::Value>> by_words;
    for (const auto& [id, listed] : runs_) by_words[words(listed["settings"]) + "\n" + listed.dump()] = {id, listed};
    std::vector<std::pair<std::string, json::Value>> out;
    for (auto& [_, run] : by_words) out.push_back(std::move(run));
    return out;
  }

  // Resumes every unfinished run to its end, one after the other;
  // each must end "Finished", or fail with an error that `told` accepts: one
  // that tells the user what stops it and what to do. `run` follows the
  // resumed run of that key and checks what the step must leave.
  void resume_each(Life& life, Trace& trace,
                   const std::function<std::string(const json::Value& settings)>& words,
                   const std::function<void(const std::string& id)>& run,
                   const std::function<bool(const std::string& error)>& told = [](const std::string&) { return false; }) {
    for (const auto& [key, listed] : in_order(words)) {
      trace.step("Resume (" + words(listed["settings"]) + ") to the end");
      life.ok("resume_job", {{"dir", listed["dir"]}, {"id", listed["id"]}});
      run(key);
      const json::Value job = life.listed(listed["id"], listed["dir"]);
      const bool done = job.is_object() && job["state"] == "done";
      const bool stopped = job.is_object() && job["state"] == "failed" && told(job["error"].get<std::string>());
      sequences::check(done || stopped, "an unfinished run does not resume to Finished",
                       job.is_object() ? job["state"].get<std::string>() + ": " + job["error"].dump() : "gone");
    }
  }

 private:
  Settings request_;
  TakenBy taken_by_;
  InPlace in_place_;
  Key key_;
  std::map<std::string, json::Value> runs_;  // by key
};

// Whether `job` failed telling a paid answer lost.
inline bool tells_lost(const jobs::Job& job) {
  return job.state == jobs::JobState::Failed && job.error && paid::tells_a_loss(*job.error);
}

// Runs job `id` of film folder `dir` to its end with `run`, from a resume;
// where that run told a paid answer lost, presses Try again, as its words
// ask, and runs it to its end once more.
inline void to_end_or_try_again(Life& life, Trace& trace, const std::filesystem::path& dir, const std::string& id,
                                const std::function<std::string(const json::Value& settings)>& words,
                                const std::function<void()>& run) {
  run();
  const jobs::Job job = jobs::Job::load(jobs::Job::path(dir, id));
  if (!tells_lost(job)) return;
  trace.step("Try again (" + words(job.settings) + ") to the end");
  life.ok("resume_job", {{"dir", dir.string()}, {"id", id}});
  run();
}

// How a run ended, as a step's note says it: "paused after 1 of 3", with the error.
inline std::string ended_words(const jobs::Job& job) {
  return std::string(jobs::state_name(job.state)) + " after " + std::to_string(job.parts_done) + " of " +
         std::to_string(job.parts_total) + (job.error ? ": " + *job.error : "");
}

// How far a run goes before its step ends.
// Lost: the service carries out its next billed request, and its answer
// never comes back (the connection breaks before it).
enum class Until { End, AfterPart, InCall, Working, Refused, Lost, QuitInCall, ChangeInCall };

struct Stop {
  Until until = Until::End;
  int part = 0;  // AfterPart: pauses once this many more parts are done
  // ChangeInCall: what the user changes while a billed request is asked; the
  // run then goes on to its end.
  std::function<void()> change = {};
  std::string change_words = {};

  std::string words() const {
    switch (until) {
      case Until::End: return "to the end";
      case Until::AfterPart: return "pausing after " + std::to_string(part) + (part == 1 ? " more part" : " more parts");
      case Until::InCall: return "pausing while a billed request is asked";
      case Until::Working: return "pausing while the service works on it";
      case Until::Refused: return "the service refusing its next billed request (busy)";
      case Until::Lost: return "the service carrying out its next billed request, its answer lost";
      case Until::QuitInCall: return "quitting the studio while a billed request is asked";
      case Until::ChangeInCall: return change_words + " while a billed request is asked";
    }
    return "";
  }
};

// A stop that has the user make a change while a billed request is asked.
inline Stop change_in_call(std::string words, std::function<void()> change) {
  Stop stop{Until::ChangeInCall};
  stop.change = std::move(change);
  stop.change_words = std::move(words);
  return stop;
}

// The services one kind's runs ask, as a step sets them up.
struct Services {
  std::vector<Gate*> gates;
  // A held request runs to the service's answer though its run is paused
  // or the studio quits (one that begins paid work and names it): the
  // service then answers it, and bills it.
  bool goes_on = false;
  std::function<void(bool)> working = [](bool) {};     // the service keeps the work in progress while set
  std::function<bool()> at_work = [] { return false; };  // a request found the work in progress
};

// Sets the services and the pause up for `stop`, before the command that
// starts or resumes a run.
inline void arm(Life& life, const Services& services, const Stop& stop) {
  switch (stop.until) {
    case Until::AfterPart: {
      // Counted from where the run starts: a resumed run has parts done already.
      auto from = std::make_shared<std::optional<int>>();
      life.pause_when([from, more = stop.part](const json::Value& j) {
        if (j["state"] != "running") return false;
        const int done = j["parts_done"];
        if (!*from) *from = done;
        return done == **from + more;
      });
      break;
    }
    case Until::InCall:
    case Until::QuitInCall:
    case Until::ChangeInCall:
      for (Gate* gate : services.gates) gate->set(Gate::Next::Hold);
      break;
    case Until::Working:
      services.working(true);
      break;
    case Until::Refused:
      for (Gate* gate : services.gates) gate->set(Gate::Next::Refuse);
      break;
    case Until::Lost:
    case Until::End:
      break;
  }
}

// Waits for run `id` to come where `stop` acts, acts, and waits for the run
// to end; then puts the services back to answering. Notes how it ended.
inline void drive(Life& life, const Services& services, const std::string& id, const Stop& stop, Trace& trace) {
  const bool in_call =
      stop.until == Until::InCall || stop.until == Until::QuitInCall || stop.until == Until::ChangeInCall;
  while (life.running(id)) {
    const bool held =
        in_call && std::any_of(services.gates.begin(), services.gates.end(), [](Gate* g) { return g->holding(); });
    const bool working = stop.until == Until::Working && services.at_work();
    if (held && stop.until == Until::ChangeInCall) {
      stop.change();
      for (Gate* gate : services.gates) gate->let_go();
      trace.note("changed while the request was held");
      break;
    }
    if (held && stop.until == Until::QuitInCall) {
      // The quit waits for a request that goes on, which the service then answers.
      std::thread answer;
      if (services.goes_on)
        answer = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          for (Gate* gate : services.gates) gate->let_go();
        });
      life.restart();
      if (answer.joinable()) answer.join();
      trace.note("quit while the request was held");
      break;
    }
    if (held || working) {
      life.call("pause_job", {{"id", id}});
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  check(life.settle(id), "a run does not end", id + " still runs past the hang bound");
  // A held request that goes on is answered once its run has stopped;
  // another one's client is gone, and the service drops it.
  for (Gate* gate : services.gates) services.goes_on ? gate->let_go() : gate->release();
  // Answered and kept before the step ends, so the ledger names it now.
  if (services.goes_on)
    check(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + testing::hang_bound()),
          "a request that goes on does not end", id);
  services.working(false);
  life.pause_when(nullptr);
}

}  // namespace varnelle::sequences
