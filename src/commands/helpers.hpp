// What every command body uses besides the core: running blocking work.
#pragma once
#include <atomic>
#include <fmt/format.h>
#include <type_traits>

#include "base/error.hpp"
#include "core/app.hpp"

namespace varnelle::commands {

// Runs blocking work for a command body and hands back its value or its
// Error. Async bodies already run on a worker of their own, so the work runs
// here; a failure that is not an Error becomes a message naming the task.
template <class F>
auto blocking(F&& work) -> decltype(work()) {
  static std::atomic<unsigned long> next_task{1};
  try {
    return work();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::message(fmt::format("task {} failed abnormally: {}", next_task++, e.what()));
  } catch (...) {
    throw Error::message(fmt::format("task {} failed abnormally", next_task++));
  }
}

}  // namespace varnelle::commands
