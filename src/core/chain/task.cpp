#include "core/chain/task.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include "base/error.hpp"
#include "core/jobs/hold.hpp"
#include "core/jobs/task.hpp"
#include "core/voice/start.hpp"

namespace varnelle::chain {
namespace fs = std::filesystem;

namespace {

// The full dub's hold for its task; none for a folder without a film, which
// gets nothing written: its task ends at once with the film's error.
std::optional<FileLock> hold_for_task(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(dir) / "film.json", ec)) return std::nullopt;
  std::optional<FileLock> hold = take_hold(dir);
  if (!hold) throw Error::message(kRunsElsewhere);
  return hold;
}

}  // namespace

std::string event_json(const std::string& dir, const Chain* chain) {
  json::Ordered event = json::Ordered::object();
  event["dir"] = dir;
  event["chain"] = chain ? json::Ordered(*chain) : json::Ordered();
  return json::compact(event);
}

Engines engines(App& app, const Settings& settings) {
  return {engines::EngineChoice::from_text(std::nullopt), translator::TranslatorChoice::from_settings(settings),
          voice::engine(app)};
}

jobs::Job run_step(App app, const Prepared& prepared, const std::function<bool()>& running,
                   const engines::Sleeper& sleep) {
  std::optional<jobs::Task> task;
  try {
    task.emplace(jobs::track(app, prepared.dir, prepared.id, prepared.make));
  } catch (const Error& e) {
    if (e.text() != jobs::kAlreadyRunning && e.text() != jobs::kRunsElsewhere) throw;
  }
  // Another studio runs the step: the wait for it is registered as the
  // step's job, before the page hears that the step runs, so that the quit
  // and a pause of the step end it; the full dub then pauses at this step.
  // The job is given back whatever happens.
  std::stop_source stop;
  const jobs::JobKey key(prepared.dir, prepared.id);
  struct Registered {
    jobs::Running& running;
    const jobs::JobKey& key;
    bool added;
    ~Registered() {
      if (added) running.remove(key);
    }
  } waiting{app.running, key, !task && app.running.add(key, stop)};
  // The full dub was stopped: nothing runs or is waited for, and the job is given back.
  if (!running()) return task ? task->job() : jobs::Job{};
  if (task) return task->run();

  // Started from its own screen, in this studio or another: wait for that
  // run to end, or for the wait's stop, then read how the run stands.
  const auto held = [&] {
    try {
      return !jobs::take_hold(prepared.dir, prepared.id);
    } catch (const Error&) {
      return false;  // not to be told: the record read below says how it stands
    }
  };
  const auto runs = [&] {
    return waiting.added ? !stop.stop_requested() && held() : app.running.has(key) || held();
  };
  while (runs()) {
    try {
      sleep(std::chrono::seconds(1), stop.get_token());
    } catch (const Error& e) {
      if (!e.is_paused()) throw;  // stopped: the loop ends on its next look
    }
  }
  try {
    // Still running elsewhere when the wait was stopped: neither done nor
    // failed, so the full dub pauses at this step.
    return jobs::Job::load(jobs::Job::path(prepared.dir, prepared.id));
  } catch (const Error&) {
    // Nothing readable: the step counts as unfinished and the full dub pauses there.
    jobs::Job unknown;
    unknown.id = prepared.id;
    unknown.dir = prepared.dir;
    unknown.state = jobs::JobState::Paused;
    return unknown;
  }
}

void run(App& app, const std::string& dir, const std::optional<Answer>& answer) {
  if (answer) {
    chain::answer(dir, *answer);
    if (answer->kind == Answer::Kind::Stop) {
      try {
        app.shell.emit("chain://state", event_json(dir, nullptr));
      } catch (...) {
        // A failed emit is ignored; the page reads the film again.
      }
      return;
    }
  }
  const Settings settings = Settings::load(config_dir(app));
  const Engines chosen = engines(app, settings);
  if (!app.chains.add(dir)) return;  // its task runs, with the engines it started with
  try {
    auto held = std::make_shared<std::optional<FileLock>>(hold_for_task(dir));
    app.running.launch([app, chosen, settings, dir, held] { task(app, chosen, settings, dir, std::move(*held)); });
  } catch (...) {
    app.chains.remove(dir);
    throw;
  }
}

void task(App app, const Engines& engines, const Settings& settings, const std::string& dir,
          std::optional<FileLock> hold) {
  const Notify notify = [app, dir](const Chain& chain) {
    try {
      app.shell.emit("chain://state", event_json(dir, &chain));
    } catch (...) {
      // A failed emit is ignored; chain.json holds the state.
    }
  };
  const RunStep step = [app](const Prepared& prepared, const std::function<bool()>& running) {
    return run_step(app, prepared, running);
  };
  try {
    advance(dir, engines, settings, notify, step);
  } catch (...) {
    fmt::print(stderr, "full dub of {}: {}\n", dir, to_error(std::current_exception()).text());
  }
  // Let go first: a start in this studio that finds the folder free never finds it held.
  hold.reset();
  app.chains.remove(dir);
}

}  // namespace varnelle::chain
