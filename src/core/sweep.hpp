// The start-up sweep of work the last quit interrupted. It sits above the
// library, the job engine, the full dub and the transcript, which it walks
// and marks or finishes.
#pragma once
#include "core/app.hpp"

namespace varnelle {

// For every film of the library: saved queued or running jobs become paused
// ("Paused when the app closed"), an unfinished job whose paid answer the
// last studio never kept becomes failed, telling the loss
// (jobs::mark_interrupted), a full dub running at a step becomes
// paused at that step, and a transcript's save cut off between its files
// and an episode cut stopped while it was put in place are finished; a job
// or full dub that another studio on the same library runs, whatever its
// configuration folder, holds its lock and is left alone. Runs once at
// start, before the page's first command; never fails.
void sweep_library(App& app);

}  // namespace varnelle
