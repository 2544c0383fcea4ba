// The studio side of the search: one studio process, started by the search
// on one order, which does what a user does and tells the search what it saw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "core/closing.hpp"
#include "core/engines/billed.hpp"
#include "core/jobs/job.hpp"
#include "core/paid.hpp"
#include "core/sweep.hpp"
#include "support/disk_calls.hpp"
#include "support/files.hpp"
#include "support/job_events.hpp"
#include "writes/search.hpp"
#include "writes/written.hpp"
#include "support/bounds.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

namespace {


// A failure as the page showed it, and when: in nanoseconds of the steady
// clock, which the fake services' times compare with.
void note_failure(json::Value& report, const std::string& from, const std::string& text) {
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  report["failures"].push_back({{"from", from}, {"text", text}, {"at", at}});
}

}  // namespace

Driver::Driver(fs::path film_dir) : film(std::move(film_dir)) {
  report_["failures"] = json::Value::array();
  sweep_library(studio.app);
}

// As the studio's close does, whichever way it ends: what the door holds only
// in memory is written now that the disk takes it.
Driver::~Driver() { closing::write_held(); }

void Driver::note(const std::string& from, const std::string& text) { note_failure(report_, from, text); }

commands::Answer Driver::call(const std::string& name, const json::Value& args) {
  commands::Answer answer = studio.call(name, args);
  if (!answer.ok) note_failure(report_, name, json::parse(answer.json).get<std::string>());
  return answer;
}

json::Value Driver::ok(const std::string& name, const json::Value& args) {
  const commands::Answer answer = call(name, args);
  if (!answer.ok) throw Error::message(name + " failed: " + json::parse(answer.json).get<std::string>());
  return answer.json.empty() ? json::Value() : json::parse(answer.json);
}

json::Value Driver::finish(const std::string& id) {
  const auto until = std::chrono::steady_clock::now() + hang_bound();
  // In any folder: a clean run learns the job's folder only from the job.
  while (!studio.running.with_id(id).empty()) {
    if (std::chrono::steady_clock::now() > until) {
      report_["stuck"] = id;
      throw Error::message("job " + id + " did not end");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  json::Value ended;
  const std::vector<json::Value> told = reports(studio.shell, id);
  if (!told.empty()) {
    ended = told.back();
  } else {
    try {
      ended = json::parse(jobs::Job::load(jobs::Job::path(jobs, id)).compact());
    } catch (const Error& e) {
      ended = {{"id", id}, {"state", "missing"}, {"error", e.text()}};
    }
  }
  if (ended["state"] == "failed") note_failure(report_, "job " + id, ended.value("error", ""));
  report_["ended"] = ended;
  return ended;
}

void with_key(Driver& d, keys::KeyId id) {
  d.studio.keys.set(id, "k-test");
  keys::remember(id, "k-test");
}

json::Value Driver::run(const std::string& name, const json::Value& args) {
  const commands::Answer answer = call(name, args);
  if (!answer.ok) return json::Value();
  return finish(json::parse(answer.json)["id"].get<std::string>());
}

namespace {

std::string state_of(const json::Value& job) { return job.is_object() ? job.value("state", "") : ""; }

// The job `id` of `film` as the page finds it now: its saved state, "none"
// when there is no record it reads.
std::string saved_state(const fs::path& film, const std::string& id) {
  try {
    return std::string(jobs::state_name(jobs::Job::load(jobs::Job::path(film, id)).state));
  } catch (const Error&) {
    return "none";
  }
}

void resume(Driver& d, const std::string& id) {
  if (d.call("resume_job", {{"dir", d.jobs.string()}, {"id", id}}).ok) d.finish(id);
}

// Takes `step` on the job `id` (none for a save, or for work the scenario
// follows by a record of its own, which the action goes on with), then, when
// the job failed, Try again once, as a user who reads the failure does.
void take(Driver& d, const Scenario& s, const std::string& step, const std::optional<std::string>& id) {
  json::Value& report = d.report();
  report["step"] = step;
  const std::size_t failed_before = report["failures"].size();
  const auto go_on = [&] {
    if (id) resume(d, *id);
    else s.act(d);
  };
  if (step == "resume" || step == "try-again") {
    go_on();
  } else if (step == "edit") {
    const std::optional<Edit> edit = s.edit(d);
    if (edit) report["edit"] = {{"file", edit->file.string()}, {"n", edit->n}, {"text", edit->text}};
    else report["step"] = "resume";  // nothing written yet that could be edited
    go_on();
  } else if (step == "some-cues") {
    s.some_cues(d);
    if (const std::string state = saved_state(d.jobs, *id); state != "done" && state != "none") resume(d, *id);
  } else if (step == "start-over") {
    if (!id) {
      s.discard(d);
      s.act(d);
    } else if (d.call("discard_job", {{"dir", d.jobs.string()}, {"id", *id}}).ok) {
      s.act(d);
    }
  } else if (step != "none") {  // start, run-again, again
    s.act(d);
  }
  if (id && state_of(report.value("ended", json::Value())) == "failed") {
    report["step_ended"] = report["ended"];  // as the step left it, before the Try again its words ask
    report["tried_again"] = true;
    resume(d, *id);
  } else if (!id && report["failures"].size() > failed_before &&
             paid::tells_a_loss(report["failures"].back().value("text", ""))) {
    // A command's answer that tells a paid answer lost asks the user to press again.
    report["tried_again"] = true;
    s.act(d);
  }
}

// The words of every note of a billed call that stands in `film`, on a
// job's shelf or a cache that jobs share: an answer asked and neither kept
// nor held, whose loss no record has told yet.
json::Value standing_notes(const fs::path& film) {
  json::Value out = json::Value::array();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(film, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string note = it->path().filename().string();
    if (!note.ends_with(".asked")) continue;
    if (const auto l = paid::Shelf(it->path().parent_path()).standing(note.substr(0, note.size() - 6)))
      out.push_back(l->what);
  }
  return out;
}

// The step the page offers once followed work (a job, or the scenario's own
// record of it) stands in `state`, or a save failed.
std::string next_step(bool followed, const std::string& state, bool save_failed) {
  if (!followed) return save_failed ? "again" : "none";
  if (state == "failed") return "try-again";
  if (state == "done") return "none";
  if (state == "none") return "start";
  return "resume";
}

json::Value view_of(Driver& d, const Scenario& s) {
  if (!s.view) return json::Value();
  try {
    return s.view(d);
  } catch (const Error& e) {
    return "(could not be read: " + e.text() + ")";
  }
}

std::optional<std::string> act(Driver& d, const Scenario& s) {
  std::optional<std::string> id = s.act(d);
  if (id) d.report()["job"] = *id;
  return id;
}

// A new studio on the library whose start-up sweep is watched: the
// sweep's writes (its removals too), the states of the jobs it found, and
// what the library tells after it go to report["sweep"]. With a cut
// ({"write", "mode"}), the sweep meets a kill just before that write
// ("crash": the process ends there, its report written) or a full disk at
// it ("full": that write and every one after it fail).
std::unique_ptr<Driver> open_watched(const fs::path& film, const json::Value& order, json::Value& report,
                                     const json::Value& cut = json::Value()) {
  const fs::path library = order["library"].get<std::string>();
  json::Value states = json::Value::object();
  std::vector<fs::path> folders{film};
  if (order.contains("job_dir") && fs::path(order["job_dir"].get<std::string>()) != film)
    folders.push_back(order["job_dir"].get<std::string>());
  for (const fs::path& folder : folders)
    for (const jobs::Job& job : jobs::list(folder)) states[job.id] = jobs::state_name(job.state);
  DiskCalls disk;
  disk.see_removals(true);
  Written written(library, order["config"].get<std::string>(), film);
  if (cut.is_object())
    written.at_write = [&](std::size_t i, const std::string& file) {
      if (i != cut["write"].get<std::size_t>()) return;
      report["cut_at"] = file;
      if (cut["mode"] == "full") {
        disk.fill();
        return;
      }
      write_text(order["report"].get<std::string>(), report.dump(2));
      std::_Exit(0);
    };
  disk.watch([&](const DiskCall& call) { written.see(call); });
  auto d = std::make_unique<Driver>(film);
  disk.watch({});
  disk.room();
  report["sweep"] = {{"writes", written.list()}, {"states", states}, {"told", told(library)}};
  return d;
}

void run_order(const Scenario& s, json::Value order, json::Value& report) {
  const fs::path film = order["film"].get<std::string>();
  const std::string what = order["act"];
  const std::optional<std::string> id =
      order["job"].is_string() ? std::optional<std::string>(order["job"].get<std::string>()) : std::nullopt;
  const auto with = [&](Driver& d, const std::function<void(Driver&)>& work) {
    if (order.contains("job_dir")) d.jobs = order["job_dir"].get<std::string>();
    try {
      s.open(d);
      work(d);
    } catch (const Error& e) {
      report["threw"] = e.text();
    }
    json::Value told = d.report();
    for (auto& [key, value] : told.items()) report[key] = value;
  };

  if (what == "ready") {
    Driver d(film);
    with(d, [&](Driver& d) { s.ready(d); });
  } else if (what == "clean") {
    // Only the action's writes count: none of the studio's start or of a look.
    DiskCalls disk;
    Written written(order["library"].get<std::string>(), order["config"].get<std::string>(), film);
    if (order.contains("snapshots")) written.snapshots = order["snapshots"].get<std::string>();
    if (order.contains("landed")) written.landed = order["landed"].get<std::string>();
    if (order.contains("shard")) {
      const Shard shard{order["shard"]["index"].get<std::size_t>(), order["shard"]["count"].get<std::size_t>()};
      written.snapshot_at = [shard](const std::string& key) { return shard.crashes_at(key); };
    }
    Driver d(film);
    with(d, [&](Driver& d) {
      report["view_before"] = view_of(d, s);
      disk.watch([&](const DiskCall& call) { written.see(call); });
      act(d, s);
      disk.watch({});
      report["view_after"] = view_of(d, s);
    });
    disk.watch({});
    report["writes"] = written.list();
  } else if (what == "crash") {
    const std::unique_ptr<Driver> opened = open_watched(film, order, report);
    Driver& d = *opened;
    with(d, [&](Driver& d) {
      report["view_found"] = view_of(d, s);
      take(d, s, order["step"], id);
      report["view_after"] = view_of(d, s);
    });
  } else if (what == "full") {
    DiskCalls disk;
    Written written(order["library"].get<std::string>(), order["config"].get<std::string>(), film);
    const auto at = order["write"].get<std::size_t>();
    // "one": the disk refuses write `at` alone (a file bigger than the room
    // left), and the studio is quit with that room only: what it held goes.
    // "kill": instead of the quit, the studio is killed just before its next
    // write, or once the action ends: nothing it held is written.
    const bool one = order.value("one", false);
    const bool kill = order.value("kill", false);
    std::string current, refused;  // the path of the call the watch sees; the refused write's
    Driver* studio = nullptr;
    std::mutex dying;  // held by the thread that kills: another waits for the end
    const auto killed = [&](const std::string& at_file) {
      dying.lock();
      report["killed_at"] = at_file;
      if (studio)
        for (const auto& [key, value] : studio->report().items()) report[key] = value;
      write_text(order["report"].get<std::string>(), report.dump(2));
      std::_Exit(0);
    };
    written.at_write = [&](std::size_t i, const std::string& file) {
      if (kill && i > at && report.contains("full_at")) killed(file);
      if (i != at) return;
      report["full_at"] = file;
      refused = current;
      disk.fill();
    };
    Driver d(film);
    studio = &d;
    with(d, [&](Driver& d) {
      disk.watch([&](const DiskCall& call) {
        if (one && !refused.empty() && call.path != refused) disk.room();
        current = call.path;
        written.see(call);
      });
      const std::optional<std::string> started = act(d, s);
      if (kill && report.contains("full_at")) killed("the action's end");
      const bool failed = !d.report()["failures"].empty();
      disk.watch({});
      disk.room();
      report["save_failed"] = !started && failed;
      // A refused start leaves the job as it stood, finished by an earlier run
      // perhaps: the page offers the start again.
      report["start_refused"] = id && !started;
      std::string state = started ? state_of(d.report().value("ended", json::Value())) : "none";
      if (!id && s.state) state = s.state(film);
      if (order["keep"].get<bool>()) {
        take(d, s, next_step(id || s.state, state.empty() ? "none" : state, !started && failed), id);
        report["view_after"] = view_of(d, s);
      }
    });
    disk.watch({});
    disk.room();
    if (one) disk.fill();  // as the studio ends: its close cannot write what it holds
  } else if (what == "lost") {
    // The action, whose billed call's answer the service loses after the
    // work; then, in this studio, the next step the page offers.
    if (order.contains("stall_ms"))
      engines::set_billed_limits_for_tests(
          http::Limits{std::nullopt, std::chrono::milliseconds(order["stall_ms"].get<std::int64_t>())});
    Driver d(film);
    with(d, [&](Driver& d) {
      const std::optional<std::string> started = act(d, s);
      json::Value& told = d.report();
      told["first_ended"] = told.value("ended", json::Value());
      told["notes"] = standing_notes(film);
      if (order["keep"].get<bool>())
        take(d, s, next_step(true, started ? state_of(told["first_ended"]) : "none", false), id);
    });
  } else if (what == "close") {
    DiskCalls disk;
    const fs::path gate = order["gate"].get<std::string>();
    Driver d(film);
    json::Value closed = json::Value::object();
    std::atomic<bool> acted{false};
    std::thread closer;
    with(d, [&](Driver& d) {
      // The user closes the studio while the call is under way, and
      // the close runs as the shell's does: what is held is asked of the
      // page, the jobs pause and the quit waits for the calls they began,
      // then what is held is asked again.
      closer = std::thread([&] {
        while (!fs::exists(gate / "asked"))
          if (acted) return;
          else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        disk.fill();
        const std::vector<closing::Held> told = closing::write_held();
        closed["held_before_waits"] = closing::words_of(told);
        std::ofstream(gate / "closing");  // the service answers now
        closed["held_after_waits"] = closing::words_of(closing::held_after_waits(d.studio.running, told));
      });
      act(d, s);
      acted = true;
      closer.join();
      // Something new held after the waits keeps the window once. With room
      // made the user closes again; without, the studio ends, and what it
      // held goes.
      if (order["room"].get<bool>() && !closed.value("held_after_waits", json::Value::array()).empty()) {
        disk.room();
        d.studio.running.reopen();
        const std::vector<closing::Held> told = closing::write_held();
        closed["held_at_close_again"] = closing::words_of(told);
        closing::held_after_waits(d.studio.running, told);
      }
    });
    acted = true;
    if (closer.joinable()) closer.join();
    report["close"] = closed;
  } else if (what == "restart") {
    const std::unique_ptr<Driver> opened = open_watched(film, order, report);
    Driver& d = *opened;
    with(d, [&](Driver& d) {
      report["view_found"] = view_of(d, s);
      if (id) {
        try {
          report["found_job"] = json::parse(jobs::Job::load(jobs::Job::path(d.jobs, *id)).compact());
        } catch (const Error&) {
          // No record that reads: the page shows none.
        }
      }
      const bool refused = order.value("start_refused", false);
      std::string state = id ? (refused ? "none" : saved_state(d.jobs, *id)) : s.state ? s.state(film) : "none";
      if (id && !s.listed && state != "done") state = "none";  // unseen: started again
      take(d, s, next_step(id || s.state, state, order["save_failed"].get<bool>()), id);
      report["view_after"] = view_of(d, s);
    });
  } else if (what == "sweep-cut" || what == "sweep-next") {
    // A start whose sweep is cut off (by a kill, which ends here), or none;
    // then the next start and the one after that.
    report["failures"] = json::Value::array();
    if (what == "sweep-cut") open_watched(film, order, report, order["cut"]);
    for (const char* start : {"next", "after"}) {
      json::Value opened = json::Value::object();
      open_watched(film, order, opened);
      report[start] = opened["sweep"];
    }
  }
}

}  // namespace

int studio_process(const char* order_file) {
  const json::Value order = json::parse(read_text(order_file));
  json::Value report = json::Value::object();
  const Scenario* scenario = nullptr;
  for (const Scenario& s : scenarios())
    if (s.name == order["scenario"]) scenario = &s;
  if (!scenario) {
    report["threw"] = "no scenario " + order["scenario"].dump();
  } else {
    run_order(*scenario, order, report);
  }
  write_text(order["report"].get<std::string>(), report.dump(2));
  // A job that never ended would hold the close for minutes: the report is
  // written, and that is all the search needs.
  if (report.contains("stuck")) std::_Exit(0);
  return 0;
}

}  // namespace varnelle::testing::writes
