// Test support: following a job through the "job://progress" reports a fake
// shell recorded.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "core/jobs/running.hpp"
#include "fakes/fake_shell.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::testing {

// The reports of job `id`, of the folder `dir` when one is given, in the
// order they came.
inline std::vector<json::Value> reports(const FakeShell& shell, const std::string& id,
                                        const std::optional<std::filesystem::path>& dir = std::nullopt) {
  std::vector<json::Value> out;
  for (const std::string& payload : shell.payloads("job://progress")) {
    json::Value job = json::parse(payload);
    if (job["id"] == id && (!dir || job["dir"] == dir->string())) out.push_back(std::move(job));
  }
  return out;
}

// Waits for the `after`-th (from 0) report of job `id` (of the folder `dir`
// when one is given) that satisfies `match`.
inline json::Value wait_job(const FakeShell& shell, const std::string& id,
                            const std::function<bool(const json::Value&)>& match, std::size_t after = 0,
                            const std::optional<std::filesystem::path>& dir = std::nullopt) {
  for (const auto until = std::chrono::steady_clock::now() + hang_bound(); std::chrono::steady_clock::now() < until;) {
    std::size_t seen = 0;
    for (const json::Value& job : reports(shell, id, dir))
      if (match(job) && seen++ == after) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no such report of " << id << (dir ? " in " + dir->string() : "");
  return json::Value::object();
}

inline json::Value wait_state(const FakeShell& shell, const std::string& id, const std::string& state,
                              std::size_t after = 0) {
  return wait_job(shell, id, [&](const json::Value& j) { return j["state"] == state; }, after);
}

// The same, of the job `id` of the folder `dir` alone.
inline json::Value wait_state_in(const FakeShell& shell, const std::filesystem::path& dir, const std::string& id,
                                 const std::string& state, std::size_t after = 0) {
  return wait_job(shell, id, [&](const json::Value& j) { return j["state"] == state; }, after, dir);
}

// Waits until no task runs a job of that id, in any folder.
inline void settle(const jobs::Running& running, const std::string& id) {
  within(hang_bound(), [&] { return running.with_id(id).empty(); });
}

// The job's log lines.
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
