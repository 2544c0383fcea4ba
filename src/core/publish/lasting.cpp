/*
 * Runs a call once per key on a detached thread and lets waiters collect its result through a
 * process-wide table. The worker and the waiters share an `Outcome`, so it outlives whoever gives
 * up first. A waiter stays until `done` is set or a pause stops it, then takes the entry out of
 * the table and reads the value or rethrows the failure.
 */
#include "core/publish/lasting.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace varnelle::publish {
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
};

Table& table() {
  // Never destroyed: a call may still be under way while the process exits.
  static Table* t = new Table;
  return *t;
}

// The outcome under `key`, starting `call` when there is none.
std::shared_ptr<Outcome> find_or_start(const std::string& key, std::function<std::int64_t()>& call) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto& slot = t.outcomes[key];
  if (slot) return slot;
  slot = std::make_shared<Outcome>();
  std::thread([outcome = slot, call = std::move(call)] {
    std::int64_t value = 0;
    std::exception_ptr failure;
    try {
      value = call();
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
  }).detach();
  return slot;
}

void take(const std::string& key, const std::shared_ptr<Outcome>& outcome) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // The identity check matters when another waiter has already taken this outcome: by then the key
  // may hold a newer call, which must stay.
  if (auto it = t.outcomes.find(key); it != t.outcomes.end() && it->second == outcome) t.outcomes.erase(it);
}

}  // namespace

std::int64_t lasting(const std::string& key, std::function<std::int64_t()> call, const jobs::PauseSignal& pause) {
  const std::shared_ptr<Outcome> outcome = pause.until([&](std::stop_token stop) {
    std::shared_ptr<Outcome> found = find_or_start(key, call);
    std::unique_lock lock(found->mutex);
    // The wait gives false only when stopped with `done` still unset, so a finished call wins over
    // a pause. A paused waiter never reaches `take`, which leaves the entry for the next run.
    if (!found->ended.wait(lock, stop, [&] { return found->done; })) throw Error::paused();
    return found;
  });
  take(key, outcome);
  std::exception_ptr failure;
  {
    std::lock_guard lock(outcome->mutex);
    failure = std::move(outcome->failure);
  }
  if (failure) std::rethrow_exception(failure);
  return outcome->value;
}

}  // namespace varnelle::publish
