// Calls that make something elsewhere (a new series, an episode on a
// publishing site) run to their end on a thread of their own, whatever the
// job does meanwhile. A pause ends the job's wait at once without losing
// what the other side made: the call's own thread records a success (the
// job's marker file) before anyone can take it, and the outcome also waits
// under the call's key for the job's next run in this process, which takes
// it instead of asking a second time. Quitting waits for calls under way
// (Running::close()), up to a bound of its own: a site that keeps a call's
// connection alive would otherwise keep the process for ever.
// Thread-safe: one process-wide table with its own mutex, held only to look
// a key up, add it or take it out.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/jobs/pause.hpp"

namespace varnelle::jobs {

struct LastingCall {
  std::function<std::int64_t()> call;
  // Keeps what a successful call made; runs on the call's thread before the
  // outcome is handed to anyone. Its failure is the call's.
  std::function<void(std::int64_t)> record;
};

// The outcome of `call` under `key`: a call under that key that is under way,
// or that ended without anyone taking its outcome, is waited for instead of
// starting `call`. The wait is raced against `pause`; whoever waits it out
// takes the outcome (the key is then free again), and a failure of the call
// is rethrown to them. A thread that cannot be started is Error::io.
std::int64_t lasting(const std::string& key, LastingCall call, const PauseSignal& pause);

// The outcome under `key` as lasting() hands it over, when a call under that
// key is under way or left one untaken; none otherwise. Starts nothing.
std::optional<std::int64_t> lasting_outcome(const std::string& key, const PauseSignal& pause);

// Waits until no call is under way, or until `deadline`; false when a call
// is still under way then.
bool wait_for_lasting_calls(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace varnelle::jobs
