#include "app/setup.hpp"

#include <cstdio>

#include "base/error.hpp"
#include "core/media/helpers.hpp"
#include "core/sweep.hpp"

namespace varnelle::app {

void setup_hook(App& app) {
  sweep_interrupted(app);
  report_helpers();
  open_media_scope(app);
}

void sweep_interrupted(App& app) { sweep_library(app); }

void report_helpers() {
  std::fprintf(stderr, "%s\n", ffmpeg::helpers_line().c_str());
}

void open_media_scope(App& app) {
  std::filesystem::path library;
  try {
    library = settings(app).library_dir;
  } catch (const Error&) {
    return;  // no configuration folder: nothing to open, and the start goes on
  }
  allow_media(app, library);
}

}  // namespace varnelle::app
