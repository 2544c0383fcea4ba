#include "core/jobs/lasting.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace varnelle::jobs {
namespace {

struct Outcome {
  std::mutex mutex;
  std::condition_variable_any ended;
  bool done = false;                   // the call's thread has finished
  std::optional<std::int64_t> answer;  // what the other side answered, once it did
  bool recorded = false;               // the answer's record was written
  // The call's failure, or its record's, for the wait that sees the call end.
  std::exception_ptr failure;
  std::function<void(std::int64_t)> record;  // set before the call starts, then only read, by any thread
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
  std::optional<std::int64_t> answer;
  bool recorded = false;
  std::exception_ptr failure;
  try {
    answer = call.call();
    if (call.record) call.record(*answer);
    recorded = true;
  } catch (...) {
    failure = std::current_exception();  // an answer stays, to be recorded later
  }
  std::lock_guard done(outcome->mutex);
  outcome->answer = answer;
  outcome->recorded = recorded;
  // Handed over whole: the exception is then read and released on the
  // waiting thread alone.
  outcome->failure = std::move(failure);
  outcome->done = true;
  outcome->ended.notify_all();
}

// An outcome as a wait finds it, and whether its call was under way then:
// only such a wait is handed the call's failure, or its record's.
struct Found {
  std::shared_ptr<Outcome> outcome;
  bool sees_end = false;
};

// The outcome under `key`; when there is none, `call` is started under it,
// or, without a call, none. A call that failed with nobody waiting is
// forgotten here: its failure is stale, and nothing was made to keep.
Found find_or_start(const std::string& key, LastingCall* call) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.outcomes.find(key); it != t.outcomes.end()) {
    const std::shared_ptr<Outcome> found = it->second;  // outlives the erase below, and the lock on it
    std::unique_lock outcome_lock(found->mutex);
    if (!found->done) return {found, true};
    if (found->answer) return {found, false};
    outcome_lock.unlock();
    t.outcomes.erase(it);
  }
  if (!call) return {};
  auto outcome = std::make_shared<Outcome>();
  outcome->record = call->record;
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
  return {outcome, true};
}

void take(const std::string& key, const std::shared_ptr<Outcome>& outcome) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.outcomes.find(key); it != t.outcomes.end() && it->second == outcome) t.outcomes.erase(it);
}

std::optional<std::int64_t> wait_and_take(const std::string& key, LastingCall* call, const PauseSignal& pause) {
  const Found found = pause.until([&](std::stop_token stop) {
    Found f = find_or_start(key, call);
    if (!f.outcome) return f;
    std::unique_lock lock(f.outcome->mutex);
    if (!f.outcome->ended.wait(lock, stop, [&] { return f.outcome->done; })) throw Error::paused();
    return f;
  });
  if (!found.outcome) return std::nullopt;
  Outcome& outcome = *found.outcome;
  std::exception_ptr failure;
  std::optional<std::int64_t> answer;
  bool again = false;
  {
    std::lock_guard lock(outcome.mutex);
    failure = std::exchange(outcome.failure, nullptr);
    if (!found.sees_end) failure = nullptr;  // an earlier wait's, not this one's
    answer = outcome.answer;
    again = answer && !outcome.recorded && !failure;
  }
  if (again) {  // an answer whose record failed before: written again, never asked for again
    try {
      if (outcome.record) outcome.record(*answer);
      std::lock_guard lock(outcome.mutex);
      outcome.recorded = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  bool kept = false;
  {
    std::lock_guard lock(outcome.mutex);
    kept = answer && !outcome.recorded;
  }
  if (!kept) take(key, found.outcome);
  if (failure) std::rethrow_exception(failure);
  return answer;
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
