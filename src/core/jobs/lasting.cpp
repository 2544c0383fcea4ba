#include "core/jobs/lasting.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace varnelle::jobs {
namespace {

struct Outcome {
  std::mutex mutex;
  std::condition_variable_any ended;
  bool done = false;
  std::int64_t value = 0;
  std::exception_ptr failure;
};

struct Table {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Outcome>> outcomes;
  int under_way = 0;
  std::condition_variable none_under_way;
};

Table& table() {
  // Never destroyed: a call may still be under way while the process exits.
  static Table* t = new Table;
  return *t;
}

void run_call(const std::shared_ptr<Outcome>& outcome, const LastingCall& call) {
  std::int64_t value = 0;
  std::exception_ptr failure;
  try {
    value = call.call();
    if (call.record) call.record(value);
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard done(outcome->mutex);
  outcome->value = value;
  // Handed over whole: the exception is then read and released on the
  // waiting thread alone.
  outcome->failure = std::move(failure);
  outcome->done = true;
  outcome->ended.notify_all();
}

// The outcome under `key`; when there is none, `call` is started under it,
// or, without a call, none.
std::shared_ptr<Outcome> find_or_start(const std::string& key, LastingCall* call) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.outcomes.find(key); it != t.outcomes.end()) return it->second;
  if (!call) return nullptr;
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, call = std::move(*call)] {
      run_call(outcome, call);
      Table& t = table();
      std::lock_guard lock(t.mutex);
      if (--t.under_way == 0) t.none_under_way.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    throw Error::io(e.code());  // nothing was started, so nothing waits under the key
  }
  ++t.under_way;
  t.outcomes.emplace(key, outcome);
  return outcome;
}

void take(const std::string& key, const std::shared_ptr<Outcome>& outcome) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.outcomes.find(key); it != t.outcomes.end() && it->second == outcome) t.outcomes.erase(it);
}

std::optional<std::int64_t> wait_and_take(const std::string& key, LastingCall* call, const PauseSignal& pause) {
  const std::shared_ptr<Outcome> outcome = pause.until([&](std::stop_token stop) {
    std::shared_ptr<Outcome> found = find_or_start(key, call);
    if (!found) return found;
    std::unique_lock lock(found->mutex);
    if (!found->ended.wait(lock, stop, [&] { return found->done; })) throw Error::paused();
    return found;
  });
  if (!outcome) return std::nullopt;
  take(key, outcome);
  std::exception_ptr failure;
  {
    std::lock_guard lock(outcome->mutex);
    failure = std::move(outcome->failure);
  }
  if (failure) std::rethrow_exception(failure);
  return outcome->value;
}

}  // namespace

std::int64_t lasting(const std::string& key, LastingCall call, const PauseSignal& pause) {
  return *wait_and_take(key, &call, pause);
}

std::optional<std::int64_t> lasting_outcome(const std::string& key, const PauseSignal& pause) {
  return wait_and_take(key, nullptr, pause);
}

bool wait_for_lasting_calls(std::chrono::steady_clock::time_point deadline) {
  Table& t = table();
  std::unique_lock lock(t.mutex);
  return t.none_under_way.wait_until(lock, deadline, [&] { return t.under_way == 0; });
}

}  // namespace varnelle::jobs
