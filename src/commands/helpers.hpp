// Helpers every command body uses: the configuration folder, the settings,
// opening a folder to the page's media scope, and running blocking work.
#pragma once
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <type_traits>

#include "base/error.hpp"
#include "core/app.hpp"
#include "core/settings.hpp"

namespace varnelle::commands {

// The application's configuration folder; Error::message when the shell
// cannot find it. Creates nothing.
std::filesystem::path config_dir(App& app);

// The settings, loaded afresh from the configuration folder.
Settings settings(App& app);

// Opens `dir`, recursively, to the page's local-media scope. A refusal is
// printed as "asset scope: {}" on standard error and the caller goes on.
void allow_media(App& app, const std::filesystem::path& dir);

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
