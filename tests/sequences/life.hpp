// The studio a sequence drives, as the page drives it: the command table of
// one App over a library folder of the test's own, which can quit and start
// again. A quit closes the registry as the window's close does (running jobs
// pause) and drops the App, its registry, its full dubs and its memory of
// keys; a start makes new ones on the same folders and runs the start-up
// sweep. The keychain outlives both. Every job report passes through a hook
// on the job's own thread, so a step can pause a job at the very report it
// chooses.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "core/app.hpp"
#include "core/settings.hpp"
#include "core/sweep.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/keystore.hpp"
#include "sequences/search.hpp"
#include "support/bounds.hpp"

namespace varnelle::sequences {

// A shell whose job reports also go to `on_report`.
class HookedShell : public testing::FakeShell {
 public:
  std::function<void(const json::Value& job)> on_report;
  void emit(std::string_view event, std::string payload_json) override {
    if (on_report && event == "job://progress") on_report(json::parse(payload_json));
    FakeShell::emit(event, std::move(payload_json));
  }
};

struct Studio {
  HookedShell shell;
  chain::Chains chains;
  keys::KeyStore keys;
  jobs::Running running;
  App app;
  commands::Dispatcher dispatcher;

  explicit Studio(keystore::Store& store) : keys(store, "sequences"), app{shell, running, chains, keys} {
    commands::register_all(dispatcher);
  }
  ~Studio() { running.close(); }

  commands::Answer call(const std::string& name, const json::Value& args) {
    std::promise<commands::Answer> promise;
    auto answer = promise.get_future();
    if (!dispatcher.dispatch(app, name, args, [&](commands::Answer a) { promise.set_value(std::move(a)); }))
      throw std::runtime_error("no command " + name);
    return answer.get();
  }
};

class Life {
 public:
  // A library of its own in `library`, with `settings` (its library folder set to it).
  Life(const std::filesystem::path& library, Settings settings) : library_(library) {
    settings.library_dir = library;
    std::filesystem::create_directories(library);
    start();
    settings.save(config_dir(studio_->app));
  }
  ~Life() { studio_.reset(); }

  Studio& studio() { return *studio_; }
  keys::KeyStore& keys() { return studio_->keys; }

  // Quits and starts again on the same folders.
  void restart() {
    studio_.reset();
    start();
  }

  // Pauses the job whose report first satisfies `when`, from its own thread;
  // cleared by the next call.
  void pause_when(std::function<bool(const json::Value& job)> when) {
    const std::lock_guard lock(mutex_);
    pause_when_ = std::move(when);
  }

  // The command's answer as the page gets it: its value, or its error text.
  struct Said {
    bool ok;
    json::Value value;   // when ok
    std::string error;   // when not
  };
  Said call(const std::string& name, const json::Value& args) {
    const commands::Answer a = studio_->call(name, args);
    if (a.ok) return {true, a.json.empty() ? json::Value() : json::parse(a.json), {}};
    return {false, {}, json::parse(a.json).get<std::string>()};
  }
  // The answer's value; a failed command breaks the sequence (the kind's
  // search chose a step the page would offer).
  json::Value ok(const std::string& name, const json::Value& args) {
    Said said = call(name, args);
    check(said.ok, name + " refused a step the page offers", said.error);
    return said.value;
  }

  // Waits until no job of that id has a task, in any folder; false when one
  // still runs past the hang bound.
  bool settle(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + testing::hang_bound();
    while (running(id)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Whether a job of that id has a task, in any folder.
  bool running(const std::string& id) const { return !studio_->running.with_id(id).empty(); }

  // Every job of the library, as the jobs list shows them.
  json::Value jobs() { return ok("list_jobs", json::Value::object()); }
  // The listed job `id` (of the folder `dir`, when given), or null.
  json::Value listed(const std::string& id, const json::Value& dir = nullptr) {
    for (const json::Value& job : jobs())
      if (job["id"] == id && (dir.is_null() || job["dir"] == dir)) return job;
    return json::Value();
  }

 private:
  void start() {
    studio_ = std::make_unique<Studio>(store_);
    Studio* studio = studio_.get();  // still there while its close pauses its jobs
    studio->shell.on_report = [this, studio](const json::Value& job) {
      std::function<bool(const json::Value&)> when;
      {
        const std::lock_guard lock(mutex_);
        when = pause_when_;
      }
      if (!when || !when(job)) return;
      if (studio->running.pause({job["dir"].get<std::string>(), job["id"].get<std::string>()})) {
        const std::lock_guard lock(mutex_);
        pause_when_ = nullptr;
      }
    };
    sweep_library(studio_->app);
  }

  std::filesystem::path library_;
  keystore::MemoryStore store_;
  std::mutex mutex_;
  std::function<bool(const json::Value&)> pause_when_;
  std::unique_ptr<Studio> studio_;
};

}  // namespace varnelle::sequences
