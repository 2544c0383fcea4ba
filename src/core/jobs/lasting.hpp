// Calls that make something elsewhere (a new series, an episode on a
// publishing site) run to their end on a thread of their own, whatever the
// job does meanwhile. A pause ends the job's wait at once without losing
// what the other side made: the call's own thread records a success (the
// job's marker file) before anyone can take it, and the outcome also waits
// under the call's key for the job's next run in this process, which takes
// it instead of asking a second time.
// Once the other side has answered, its answer is kept under the key until
// it is recorded: a record that fails (a full disk) fails the wait that sees
// it, with the record's own error, and every later wait under the key writes
// the record again instead of calling again. Only a wait that saw the call
// end is handed the call's failure; a later one calls anew, never fails with
// an error from the past.
// Quitting waits for calls under way (Running::close()), up to a bound of its
// own: a site that keeps a call's connection alive would otherwise keep the
// process for ever. An answer whose record still fails then goes with the
// process.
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
  // outcome is handed to anyone, and again on a waiting thread while it has
  // not succeeded. Writing the same record twice must do no harm.
  std::function<void(std::int64_t)> record;
};

// The outcome of `call` under `key`: a call under that key that is under way,
// or whose answer nobody has taken, is waited for or taken instead of
// starting `call`. The wait is raced against `pause`; whoever waits it out
// takes the recorded answer (the key is then free again). A failure of the
// call is rethrown to a wait that saw it happen; a failed record is rethrown
// and the answer stays under the key. A thread that cannot be started is
// Error::io.
std::int64_t lasting(const std::string& key, LastingCall call, const PauseSignal& pause);

// The outcome under `key` as lasting() hands it over, when a call under that
// key is under way or left an answer untaken; none otherwise. Starts no call.
std::optional<std::int64_t> lasting_outcome(const std::string& key, const PauseSignal& pause);

// Waits until no call is under way, or until `deadline`; false when a call
// is still under way then.
bool wait_for_lasting_calls(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace varnelle::jobs
