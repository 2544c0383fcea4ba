// Worker threads for asynchronous command bodies. Bodies may block for long
// (hashing a film, a download), so the pool grows when every worker is busy
// and idle workers leave after a while.
#pragma once
#include <functional>

namespace varnelle::tasks {

// Runs `work` on a worker thread; returns at once. `work` must not throw.
void spawn(std::function<void()> work);

}  // namespace varnelle::tasks
