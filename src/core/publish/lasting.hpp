// Site calls that make something on the site (a new series, an episode) run
// to their end on a thread of their own, whatever the job does meanwhile. A
// pause ends the job's wait at once without losing what the site made: the
// outcome waits under the call's key for the job's next run in this process,
// which takes it instead of asking the site a second time.
// Thread-safe: one process-wide table with its own mutex, held only to look
// a key up, add it or take it out.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/jobs/pause.hpp"

namespace varnelle::publish {

// The outcome of `call` under `key`: a call under that key that is under way,
// or that ended without anyone taking its outcome, is waited for instead of
// starting `call`. The wait is raced against `pause`; whoever waits it out
// takes the outcome (the key is then free again), and a failure of the call
// is rethrown to them.
std::int64_t lasting(const std::string& key, std::function<std::int64_t()> call, const jobs::PauseSignal& pause);

}  // namespace varnelle::publish
