// Spreading independent file work over the machine's cores: reading a whole
// library is mostly waiting on the file system, one file at a time.
#pragma once
#include <cstddef>
#include <functional>

namespace varnelle::parallel {

// Calls `work(i)` for every i in [0, n) on up to width() threads and
// returns when all calls are done. When a call throws, no new calls start
// and the first failure is rethrown here once every thread has finished.
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work);

// How many items for_each_index works on at once at most.
std::size_t width();

}  // namespace varnelle::parallel
