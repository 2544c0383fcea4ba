#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include "platform/tasks.hpp"

namespace varnelle::commands {

Args::Args(std::string command, json::Value args) : command_(std::move(command)), args_(std::move(args)) {
  if (!args_.is_object()) args_ = json::Value::object();
}

std::string Args::strip_prefix(const Error& e) {
  constexpr std::string_view kPrefix = "could not read JSON: ";
  std::string_view text = e.text();
  if (e.kind() == Error::Kind::Json && text.substr(0, kPrefix.size()) == kPrefix) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

void Args::fail(std::string_view key, const std::string& detail) const {
  throw Error::message(invalid_args_text(key, command_, detail));
}

void Dispatcher::add(std::string name, Runs runs, Body body) {
  commands_.insert_or_assign(std::move(name), Command{runs, std::move(body)});
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

Answer run_body(App& app, const Body& body, const Args& args) {
  Answer answer;
  try {
    Reply reply = body(app, args);
    if (reply.bytes) {
      answer.bytes = std::move(reply.bytes);
    } else {
      answer.json = json::compact(reply.value);
    }
  } catch (...) {
    Error error = to_error(std::current_exception());
    answer.ok = false;
    answer.json = json::Value(error.text()).dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
  return answer;
}

bool Dispatcher::dispatch(App& app, const std::string& name, json::Value args, Responder respond) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (command.runs == Runs::Sync) {
    respond(run_body(app, command.body, Args(name, std::move(args))));
    return true;
  }
  // The table outlives every invocation, so the body is taken by reference.
  tasks::spawn([&app, &body = command.body, name, args = std::move(args), respond = std::move(respond)]() mutable {
    Answer answer = run_body(app, body, Args(name, std::move(args)));
    respond(std::move(answer));
  });
  return true;
}

}  // namespace varnelle::commands
