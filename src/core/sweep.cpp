#include "core/sweep.hpp"

#include "core/chain/chain.hpp"
#include "core/combine/episodes.hpp"
#include "core/jobs/job.hpp"
#include "core/library/library.hpp"
#include "core/transcribe/transcript.hpp"

namespace varnelle {

void sweep_library(App& app) {
  try {
    const auto library = settings(app).library_dir;
    for (const auto& film : manifest::list_films(library)) {
      try {
        jobs::mark_interrupted(film.dir);
        chain::mark_interrupted(film.dir);
        transcribe::finish_saves(film.dir);
        combine::finish_cut(film.dir / "episodes");
      } catch (...) {
        // A damaged film must not stop the start.
      }
    }
  } catch (...) {
    // No configuration folder: nothing to sweep.
  }
}

}  // namespace varnelle
