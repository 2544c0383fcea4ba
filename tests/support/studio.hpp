// Test support for command groups that start jobs: the app with a key memory
// of its own (an in-memory store unless given one, so no test touches the
// shared keys), the
// full command table, and waits on its jobs' reports. The registry goes
// first, so its tasks end before the shell they report to.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "commands/dispatcher.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/keystore.hpp"
#include "support/job_events.hpp"

namespace varnelle::testing {

struct Studio {
  FakeShell shell;
  chain::Chains chains;
  keystore::MemoryStore store;
  keys::KeyStore keys{store, "test"};
  jobs::Running running;
  App app{shell, running, chains, keys};
  commands::Dispatcher dispatcher;

  // With the settings the configuration folder holds, as a studio started
  // on it finds them.
  struct AsSaved {};
  explicit Studio(AsSaved) { commands::register_all(dispatcher); }
  // The same, its keys kept in `keychain` instead of its own memory.
  Studio(AsSaved, keystore::Store& keychain) : keys(keychain, "test") { commands::register_all(dispatcher); }
  // With the default settings.
  Studio() : Studio(AsSaved{}) { std::filesystem::remove(shell.config_dir() / "settings.json"); }

  commands::Answer call(const std::string& name, const json::Value& args) {
    std::promise<commands::Answer> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(dispatcher.dispatch(app, name, args, [&](commands::Answer a) { promise.set_value(std::move(a)); }));
    return future.get();
  }
  // The reply as the page receives it, keys in the order written; fails the
  // test on an error.
  std::string text(const std::string& name, const json::Value& args) {
    commands::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a.json;
  }
  // The reply's value; fails the test on an error.
  json::Value ok(const std::string& name, const json::Value& args) {
    const std::string reply = text(name, args);
    return reply.empty() ? json::Value() : json::parse(reply);
  }
  std::string error(const std::string& name, const json::Value& args) {
    commands::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.json;
    return a.ok ? "(no error)" : json::parse(a.json).get<std::string>();
  }
  // Waits for the `after`-th (from 0) progress report of job `id` that
  // satisfies `match`.
  json::Value wait(const std::string& id, const std::function<bool(const json::Value&)>& match,
                   std::size_t after = 0) {
    return wait_job(shell, id, match, after);
  }
  json::Value wait_state(const std::string& id, const std::string& state, std::size_t after = 0) {
    return testing::wait_state(shell, id, state, after);
  }
  // Waits until no task runs a job of that id.
  void settle(const std::string& id) { testing::settle(running, id); }
};

}  // namespace varnelle::testing
