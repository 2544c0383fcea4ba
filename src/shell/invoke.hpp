// Where one invocation from the page goes: the app's own commands to the
// dispatcher, "plugin:<group>|<cmd>" to the shell's plug-ins, gated by the
// allow-list. Answers go to `respond`, possibly later and on another thread;
// delivering them to the page is the window's business.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace varnelle::shell {

using commands::Answer;
using commands::Responder;

// Answers built from a value or an error text.
Answer ok_answer(const nlohmann::json& value);
Answer error_answer(std::string_view text);

// One group of the shell's own commands (the file dialog, the opener, …).
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view group() const = 0;
  // false when the group has no command `command`; otherwise `respond` is
  // called exactly once, now or later.
  virtual bool invoke(std::string_view command, const nlohmann::json& args, Responder respond) = 0;
};

class Invoker {
 public:
  Invoker(commands::Dispatcher& dispatcher, App& app) : dispatcher_(dispatcher), app_(app) {}
  void add_plugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
  // `call`: the page's number for an own command, by which stop() finds it.
  void invoke(const std::string& name, nlohmann::json args, Responder respond,
              std::optional<std::uint64_t> call = std::nullopt);
  // Stops the page's command of that number, if it still runs.
  void stop(std::uint64_t call) { dispatcher_.stop(call); }

 private:
  commands::Dispatcher& dispatcher_;
  App& app_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace varnelle::shell
