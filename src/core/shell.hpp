// The core's whole view of the desktop shell (its port): commands and jobs reach the
// window only through this; tests hand in a recording fake
// (tests/fakes/fake_shell.hpp), the GTK window implements it for real.
// Every member may be called from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnelle {

class Shell {
 public:
  virtual ~Shell() = default;

  // Pushes an event to the page; `payload_json` is compact JSON text, which
  // reaches the page unchanged. A failed emit is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Opens `dir` and everything below it to the page's local-media scope.
  // Answers the shell's error text when it refuses, nothing on success.
  virtual std::optional<std::string> allow_media(const std::filesystem::path& dir) = 0;

  // The per-user configuration folder joined with the application id.
  // Throws Error::message with the shell's text when it cannot be found.
  virtual std::filesystem::path config_dir() const = 0;
};

}  // namespace varnelle
