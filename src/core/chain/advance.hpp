// The full-dub loop: takes one film as far through transcribe, translate,
// voice and combine as it can without the user. Each pass finds the pending
// step from the film's files, prepares it, stops for the speaker check or a
// cost to confirm, and otherwise runs the step's job like any other job; it
// ends after one resting state (done, failed, check_speakers, confirm_cost,
// paused) has been settled, or on an error, with nothing settled in that pass.
// The chain is loaded once and then only this loop changes it: it never reads
// chain.json again while it runs, but a stop (chain.json deleted) is never
// undone: once the file stood, each save first checks it still does, and the
// loop ends with nothing more saved or run when it is gone. A state the disk
// refuses is still told to the page, as the full dub failed at that step with
// the save's error, and the loop ends with that error.
// Runs on the full dub's own thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include "core/chain/chain.hpp"
#include "core/chain/pending.hpp"
#include "core/chain/prepare.hpp"
#include "core/jobs/job.hpp"
#include "core/settings.hpp"

namespace varnelle::chain {

// Runs a prepared step's job to its end and answers the job as it ended.
// Calls `running` once the job is held (built by make, or found running
// elsewhere) and before it runs or is waited for; when `running` answers
// false (the full dub was stopped), neither runs nor waits, and what it
// answers is not looked at. Throws make's error, and whatever `running` throws.
using RunStep = std::function<jobs::Job(const Prepared& prepared, const std::function<bool()>& running)>;

// The failed text of a step whose job ended done while its output still
// counts as missing or out of date.
inline constexpr const char* kStillPending =
    "This step finished, but its file is still missing or out of date, so it was not run again. Open the tool to "
    "see why.";

// Whether the amount the user accepted for `step` covers `usd` (within 1e-9).
bool covered(const Chain& chain, Step step, double usd);

// The failed text of a step whose estimate is not a finite number of dollars
// (an own price so large that the product overflows), which no confirmation
// could cover and chain.json could not hold.
inline constexpr const char* kNoFiniteEstimate =
    "This step's estimated cost is too large to be a number of dollars. Check your own prices in Settings.";

// The loop. Answers the chain as last saved, none when the user stopped the
// full dub meanwhile; throws when the film cannot be opened or listed and
// when a save fails (once `notify` has told the page so).
std::optional<Chain> advance(const std::filesystem::path& film_dir, const Engines& engines, const Settings& settings,
                             const Notify& notify, const RunStep& run_step);

}  // namespace varnelle::chain
