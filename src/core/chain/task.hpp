// The full dub as the page drives it: chain_run applies the user's answer to
// the saved chain and makes sure one full-dub task runs for the film folder;
// the task runs the loop (advance.hpp) on a thread of the running-jobs
// registry, so quitting joins it like a job's, and every state it saves
// reaches the page as "chain://state" {dir, chain}.
// One task per folder: Chains holds the folder from the start to the task's
// last act, and the full dub's hold (chain.hpp) keeps every other process
// from running or sweeping it meanwhile. Blocking file work on the caller's
// thread; the task on its own.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/chain/advance.hpp"
#include "core/chain/pending.hpp"
#include "core/chain/prepare.hpp"
#include "core/engines/cloud.hpp"
#include "core/jobs/job.hpp"

namespace varnelle::chain {

// The payload of "chain://state": {"dir": dir, "chain": chain or null}, compact.
std::string event_json(const std::string& dir, const Chain* chain);

// The engines a full dub starts with: the test replay while
// VARNELLE_TRANSCRIBE_FIXTURE is set, else Scribe; the translator the
// settings choose; the voice engine the app's settings choose. Throws the
// configuration folder's error.
Engines engines(App& app, const Settings& settings);

// Runs a prepared step's job as one of the app's jobs, on this thread: held
// with jobs::track (the id is registered before make builds), so it is listed
// and can be paused like any job. When the id already runs (started from its
// own screen, in this studio or another), waits for it, looking once a
// second, and answers its saved record. A wait for another studio's run is
// registered under the id meanwhile, so the quit (Running::close) or a pause
// of the id ends it at once; the record then still says the job runs, and
// the full dub pauses at the step. `running` is called between holding and
// running (see RunStep); when it answers false nothing runs or is waited
// for, and the id is given back.
jobs::Job run_step(App app, const Prepared& prepared, const std::function<bool()>& running,
                   const engines::Sleeper& sleep = engines::real_sleeper());

// chain_run: applies `answer` (stop deletes the chain, emits {dir, null} and
// starts nothing), gathers the settings and engines, then starts the task
// for `dir` unless one runs in this studio. Throws the answer's and the
// gathering's errors, and kRunsElsewhere when another process runs it.
void run(App& app, const std::string& dir, const std::optional<Answer>& answer);

// The task, holding the full dub's `hold`: advance(), one "full dub of
// {dir}: {error}" line on standard error when it ends with an error, then
// the hold is let go and `dir` leaves Chains.
void task(App app, const Engines& engines, const Settings& settings, const std::string& dir,
          std::optional<FileLock> hold);

}  // namespace varnelle::chain
