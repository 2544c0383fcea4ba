/*
 * Looks a command up by name, runs its body and turns the outcome, value or exception, into one
 * Answer. dispatch() runs sync bodies on the spot and hands async ones to a worker after entering
 * them in the shared Calls record. One mutex guards that record: stop() and stop_all() fire the
 * stops kept in it, and wait_for_calls() sleeps until its map is empty. At closing, stop_all()
 * comes before wait_for_calls(), or long waits are not told to end.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "platform/tasks.hpp"

namespace varnelle::commands {

// Owned jointly by the dispatcher and each worker's lambda, so a worker still has a live record
// when it removes itself.
struct Dispatcher::Calls {
  struct Running {
    std::optional<std::uint64_t> call;
    std::stop_source stop;
  };
  std::mutex mutex;
  std::condition_variable ended;  // an invocation left `running`
  std::uint64_t next = 0;
  std::map<std::uint64_t, Running> running;  // by a number of our own: the page's may repeat
  bool closing = false;
  std::stop_source quit;  // fired with every call's stop when the app closes

  // The new invocation's stop, already requested once the app is closing.
  std::pair<std::uint64_t, std::stop_token> add(std::optional<std::uint64_t> call) {
    // Reading `closing` and inserting under one lock leaves no gap: a call is either in the map
    // when stop_all() walks it, or sees `closing` and starts with its stop already requested.
    std::lock_guard lock(mutex);
    std::stop_source stop;
    if (closing) stop.request_stop();
    const std::uint64_t id = next++;
    running.emplace(id, Running{call, stop});
    return {id, stop.get_token()};
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    running.erase(id);
    ended.notify_all();
  }
};

Args::Args(std::string command, json::Value args, std::stop_token stop, std::stop_token quit)
    : command_(std::move(command)), args_(std::move(args)), stop_(std::move(stop)), quit_(std::move(quit)) {
  // Null, an array or a scalar counts as no arguments: required keys then fail as missing and
  // optional ones read as none.
  if (!args_.is_object()) args_ = json::Value::object();
}

std::string Args::strip_prefix(const Error& e) { return json::description(e); }

void Args::fail(std::string_view key, const std::string& detail) const {
  throw Error::message(invalid_args_text(key, command_, detail));
}

void Args::check_depth() const {
  if (auto refusal = too_deep_args(command_, args_)) throw Error::message(std::move(*refusal));
}

Dispatcher::Dispatcher() : calls_(std::make_shared<Calls>()) {}

void Dispatcher::add(std::string name, Runs runs, Body body) {
  commands_.insert_or_assign(std::move(name), Command{runs, std::move(body)});
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::optional<std::string> too_deep_args(std::string_view command, const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  for (const auto& [key, value] : args.items())
    if (json::too_deep(value)) return invalid_args_text(key, command, json::too_deep_text());
  return std::nullopt;
}

Answer run_body(App& app, const Body& body, const Args& args) {
  Answer answer;
  try {
    args.check_depth();
    Reply reply = body(app, args);
    if (reply.bytes) {
      answer.bytes = std::move(reply.bytes);
    } else if (reply.text) {
      answer.json = std::move(*reply.text);
    } else {
      answer.json = json::compact(reply.value);
    }
  } catch (...) {
    Error error = to_error(std::current_exception());
    answer.ok = false;
    // Replaces invalid UTF-8 instead of throwing, since an exception raised inside this handler
    // would escape run_body().
    answer.json = json::Value(error.text()).dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
  return answer;
}

bool Dispatcher::dispatch(App& app, const std::string& name, json::Value args, Responder respond,
                          std::optional<std::uint64_t> call) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (command.runs == Runs::Sync) {
    // Gets default tokens, which never report a stop, and no entry in Calls, so stop() does not
    // reach a sync body.
    respond(run_body(app, command.body, Args(name, std::move(args))));
    return true;
  }
  // Entered before the worker exists, so a stop() right after dispatch() returns can already find
  // the call.
  auto [id, stop] = calls_->add(call);
  // The table outlives every invocation, so the body is taken by reference.
  tasks::spawn([&app, &body = command.body, calls = calls_, id = id, stop = stop, name, args = std::move(args),
                respond = std::move(respond)]() mutable {
    Answer answer = run_body(app, body, Args(name, std::move(args), std::move(stop), calls->quit.get_token()));
    // Taken off before answering, so wait_for_calls() covers the body's work but not the delivery
    // of its answer.
    calls->remove(id);
    respond(std::move(answer));
  });
  return true;
}

void Dispatcher::stop(std::uint64_t call) const {
  std::lock_guard lock(calls_->mutex);
  // No early exit, as page numbers may repeat: two calls under 7 are both stopped. A call without
  // a number matches none.
  for (auto& [id, running] : calls_->running)
    if (running.call == call) running.stop.request_stop();
}

void Dispatcher::stop_all() const {
  std::lock_guard lock(calls_->mutex);
  calls_->closing = true;
  calls_->quit.request_stop();
  for (auto& [id, running] : calls_->running) running.stop.request_stop();
}

bool Dispatcher::wait_for_calls(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(calls_->mutex);
  return calls_->ended.wait_until(lock, deadline, [&] { return calls_->running.empty(); });
}

}  // namespace varnelle::commands
