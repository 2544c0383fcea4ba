#include "app/setup.hpp"

#include "commands/helpers.hpp"
#include "core/error.hpp"

namespace varnelle::app {

void setup_hook(commands::App& app) {
  sweep_interrupted(app);
  report_helpers();
  open_media_scope(app);
}

void sweep_interrupted(commands::App&) {
  // The start-up sweep of interrupted work lands with the job commands.
}

void report_helpers() {
  // The "helpers: " line lands with the helper-program lookup.
}

void open_media_scope(commands::App& app) {
  std::filesystem::path library;
  try {
    library = commands::settings(app).library_dir;
  } catch (const Error&) {
    return;  // no configuration folder: nothing to open, and the start goes on
  }
  commands::allow_media(app, library);
}

}  // namespace varnelle::app
