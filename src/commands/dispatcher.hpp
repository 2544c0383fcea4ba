// The command dispatcher: the page's named commands, their arguments decoded
// by key in table order, bodies run at once ("sync", on the calling thread)
// or on a worker ("async"), and one answer per invocation: compact JSON of
// the value, or the error's display text as a JSON string.
// An async body can be stopped: by the page, under the number it gave the
// call (the screen that asked has closed), and all at once when the app
// closes. A body that waits long takes Args::stop() into its waits; a wait
// for an answer already paid for takes Args::quit(), which only the close fires.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/app.hpp"

namespace varnelle::commands {

using Bytes = std::vector<std::uint8_t>;

// What the shell sends back: the value as compact JSON text (or raw bytes for
// the few commands that answer a picture), or, when !ok, the error text as a
// JSON string.
struct Answer {
  bool ok = true;
  std::string json;
  std::optional<Bytes> bytes;
};
using Responder = std::function<void(Answer)>;

// A value already written as compact JSON text, for a body that writes the
// parts of a long reply side by side.
struct JsonText {
  std::string text;
};

// A body's success value.
struct Reply {
  Reply() : value(nullptr) {}
  Reply(json::Ordered v) : value(std::move(v)) {}  // NOLINT: bodies return records directly
  Reply(Bytes b) : bytes(std::move(b)) {}          // NOLINT
  Reply(JsonText t) : text(std::move(t.text)) {}   // NOLINT
  json::Ordered value;
  std::optional<Bytes> bytes;
  std::optional<std::string> text;
};

// A command's arguments. Read them in the command's table order: the first
// that fails ends the invocation with
// "invalid args `{key}` for command `{command}`: {detail}".
class Args {
 public:
  Args(std::string command, json::Value args, std::stop_token stop = {}, std::stop_token quit = {});

  // A required argument.
  template <class T>
  T get(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end()) {
      fail(key, "command " + command_ + " missing required key " + std::string(key));
    }
    return decode<T>(key, *it);
  }
  // An optional argument: absent or null is none.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return decode<T>(key, *it);
  }

  const std::string& command() const { return command_; }
  // Fires when the invocation is stopped; a body hands it to its long waits.
  std::stop_token stop() const { return stop_; }
  // Fires only when the app closes: a screen that closes does not end a wait
  // for what has been paid for.
  std::stop_token quit() const { return quit_; }

  // Refuses arguments nested deeper than json::kMaxDepth, read or not, with
  // the argument error of the first such key: decoding or copying them
  // could overflow the stack.
  void check_depth() const;

 private:
  template <class T>
  T decode(std::string_view key, const json::Value& value) const {
    try {
      json::Document doc{json::Value(value)};
      return doc.reader().as<T>();
    } catch (const Error& e) {
      fail(key, strip_prefix(e));
    }
  }
  static std::string strip_prefix(const Error& e);
  [[noreturn]] void fail(std::string_view key, const std::string& detail) const;

  std::string command_;
  json::Value args_;
  std::stop_token stop_;
  std::stop_token quit_;
};

enum class Runs { Sync, Async };
using Body = std::function<Reply(App&, const Args&)>;

class Dispatcher {
 public:
  // An empty table; call register_all() for the full one.
  Dispatcher();

  void add(std::string name, Runs runs, Body body);

  // Finds `name` exactly; false when no command has it (the shell then
  // answers "Command {} not found"). A sync body answers before this returns;
  // an async one answers later from a worker thread. `call` is the page's
  // number for the invocation, by which it may stop it.
  bool dispatch(App& app, const std::string& name, json::Value args, Responder respond,
                std::optional<std::uint64_t> call = std::nullopt) const;

  // Stops the async invocations running under the page's number `call`.
  void stop(std::uint64_t call) const;
  // Stops every async invocation, and each that starts from now on: the app
  // is closing.
  void stop_all() const;
  // Waits until no async invocation is under way, or until `deadline`; false
  // when one still is then. The quit waits here after stop_all(): a save the
  // page sent is written before the process ends, not cut off by it.
  bool wait_for_calls(std::chrono::steady_clock::time_point deadline) const;

  std::size_t size() const { return commands_.size(); }

 private:
  struct Command {
    Runs runs;
    Body body;
  };
  // The async invocations under way, each with its stop.
  struct Calls;
  std::map<std::string, Command, std::less<>> commands_;
  std::shared_ptr<Calls> calls_;
};

// The text the shell answers for an unknown name.
std::string not_found_text(std::string_view name);
// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
// The argument error of the first argument of `command` nested deeper than
// json::kMaxDepth, read or not; none when every one is within it. Every
// command's arguments pass through it once: the dispatcher's before the body
// runs, a plug-in's in the bridge.
std::optional<std::string> too_deep_args(std::string_view command, const json::Value& args);

// Runs `body` and turns its outcome into an answer.
Answer run_body(App& app, const Body& body, const Args& args);

// Every command group adds its commands here (src/commands/table.cpp).
void register_all(Dispatcher& dispatcher);

}  // namespace varnelle::commands
