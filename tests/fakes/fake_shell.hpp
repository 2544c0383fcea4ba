// A shell for tests: records events and media folders, and answers the
// configuration folder inside the test's HOME.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/chains.hpp"
#include "core/error.hpp"
#include "core/jobs/running.hpp"
#include "commands/app.hpp"
#include "shell/shell.hpp"

namespace varnelle::testing {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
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
  std::vector<std::filesystem::path> media() const {
    std::lock_guard lock(mutex_);
    return media_;
  }

  std::optional<std::string> refuse_media;  // the text a refusal carries
  bool no_config = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> media_;
};

// A fake shell with the process-wide state a command body expects.
struct FakeApp {
  FakeShell shell;
  jobs::Running running;
  chain::Chains chains;
  commands::App app{shell, running, chains};
};

}  // namespace varnelle::testing
