// A shell for tests: records events and media folders, answers the
// configuration folder inside the test's HOME, and lets a test wait for an
// event that another thread emits.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/app.hpp"
#include "core/chain/chains.hpp"
#include "core/jobs/running.hpp"
#include "core/shell.hpp"
#include "support/bounds.hpp"

namespace varnelle::testing {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;  // when it was emitted
  };

  void emit(std::string_view event, std::string payload_json) override {
    auto at = std::chrono::steady_clock::now();
    if (on_emit) on_emit(Event{std::string(event), payload_json, at});
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json), at});
    }
    changed_.notify_all();
  }
  // Called on the emitting thread as each event comes, before anyone can
  // see it: a test makes the world move at that very step. Set before the
  // threads that emit start.
  std::function<void(const Event&)> on_emit;
  std::optional<std::string> allow_media(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    if (refuse_media) return refuse_media;
    media_.push_back(dir);
    return std::nullopt;
  }
  std::filesystem::path config_dir() const override {
    if (no_config) throw Error::message("unknown path");
    return std::filesystem::path(std::getenv("HOME")) / ".config" / "com.varnelle.app";
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events named `name`, in the order they came.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<std::filesystem::path> media() const {
    std::lock_guard lock(mutex_);
    return media_;
  }

  // Waits until some event satisfies `match`; false when `timeout` passes first.
  bool wait_for(const std::function<bool(const Event&)>& match,
                std::chrono::milliseconds timeout = hang_bound()) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (match(e)) return true;
      return false;
    });
  }

  // Set before the shell is shared with other threads.
  std::optional<std::string> refuse_media;  // the text a refusal carries
  bool no_config = false;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> media_;
};

// A fake shell with the process-wide state a command body expects. The
// registry is declared last so that its tasks end before the shell goes.
struct FakeApp {
  FakeShell shell;
  chain::Chains chains;
  jobs::Running running;
  App app{shell, running, chains};
};

}  // namespace varnelle::testing
