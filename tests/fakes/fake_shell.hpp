// A recording stand-in for the desktop shell: emitted events and allowed
// media folders are kept for the test to inspect, and a test can wait for an
// event to arrive from another thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace varnelle::testing {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON text, as emitted
  };

  void emit(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json)});
    }
    changed_.notify_all();
  }

  std::optional<std::string> allow_media(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    allowed_.push_back(dir);
    return refuse_media_;
  }

  std::filesystem::path config_dir() const override {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config" / "com.varnelle.app";
  }

  // Makes every later allow_media answer `error` (none: accept again).
  void refuse_media(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    refuse_media_ = std::move(error);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of every event named `name`, in the order they came.
  std::vector<std::string> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  std::vector<std::filesystem::path> allowed() const {
    std::lock_guard lock(mutex_);
    return allowed_;
  }

  // Waits until some event satisfies `match`; false when `timeout` passes first.
  bool wait_for(const std::function<bool(const Event&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (match(e)) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> allowed_;
  std::optional<std::string> refuse_media_;
};

}  // namespace varnelle::testing
