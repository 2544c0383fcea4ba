// Test support for command groups that start jobs: the app with its own
// key memory and the full command table, calls through the dispatcher, and
// waits for a job's progress reports.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/keystore.hpp"

namespace varnelle::testing {

// The app with its own key memory; the registry goes first, so its tasks end
// before the shell they report to.
struct Studio {
  FakeShell shell;
  chain::Chains chains;
  keystore::MemoryStore store;
  keys::KeyStore keys{store, "test"};
  jobs::Running running;
  App app{shell, running, chains, keys};
  commands::Dispatcher dispatcher;

  Studio() {
    commands::register_all(dispatcher);
    std::filesystem::remove(shell.config_dir() / "settings.json");
  }

  commands::Answer call(const std::string& name, const json::Value& args) {
    std::promise<commands::Answer> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(dispatcher.dispatch(app, name, args, [&](commands::Answer a) { promise.set_value(std::move(a)); }));
    return future.get();
  }
  // The reply's value; fails the test on an error.
  json::Value ok(const std::string& name, const json::Value& args) {
    commands::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << a.json;
    return json::parse(a.json);
  }
  std::string error(const std::string& name, const json::Value& args) {
    commands::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << a.json;
    return a.ok ? "(no error)" : json::parse(a.json).get<std::string>();
  }
  // Waits for the `after`-th (from 0) progress report of job `id` that
  // satisfies `match`.
  json::Value wait(const std::string& id, const std::function<bool(const json::Value&)>& match,
                   std::size_t after = 0) {
    for (int i = 0; i < 4000; ++i) {
      std::size_t seen = 0;
      for (const std::string& payload : shell.payloads("job://progress")) {
        json::Value job = json::parse(payload);
        if (job["id"] == id && match(job) && seen++ == after) return job;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no such report of " << id;
    return json::Value::object();
  }
  json::Value wait_state(const std::string& id, const std::string& state, std::size_t after = 0) {
    return wait(id, [&](const json::Value& j) { return j["state"] == state; }, after);
  }
  // Waits until the job's task has ended and its id is free again.
  void settle(const std::string& id) {
    for (int i = 0; i < 2000 && running.has(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

inline std::vector<std::string> log_of(const json::Value& job) {
  std::vector<std::string> out;
  for (const auto& line : job["log"]) out.push_back(line["text"].get<std::string>());
  return out;
}

inline bool has_line(const json::Value& job, const std::string& text) {
  const auto lines = log_of(job);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace varnelle::testing
