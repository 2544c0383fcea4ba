// A running job's hold: a lock of the file "<id>.lock" beside its record in
// the film's ".work/jobs" folder. The task that runs a job holds it from
// before its record is built or rewritten to running until it has saved how
// the job ended, so every other studio on the same library sees that the job
// runs, whatever its configuration folder and whichever account runs it:
// its start-up sweep, its Resume, its starts and its discard leave the job
// alone. The system lets go of the lock when the process ends, however it
// ends, so a file that a killed studio left holds nothing; the file stays
// empty and never reads as a job record.
// Thread-safe. Two holds of one job conflict, in one process too: a caller
// that holds a job's id in `Running` is the one to take its hold.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/files.hpp"

namespace varnelle::jobs {

// What a start, a resume or a discard of a job held elsewhere is refused with.
inline constexpr const char* kRunsElsewhere = "This job is running in another Varnelle window.";

// "<id>.lock" in the ".work/jobs" folder of `dir`. Throws Error::message for
// an id that is not a job id.
std::filesystem::path hold_file(const std::filesystem::path& dir, std::string_view id);

// The hold of job `id` of the film folder `dir` when nobody holds it now
// (its folders made when missing), else none. Throws Error::io, and
// Error::message for an id that is not a job id.
std::optional<FileLock> take_hold(const std::filesystem::path& dir, std::string_view id);

// The lock of the hold file `file` when nobody holds it now, its folders made
// when missing; else none. Throws Error::io. (A full dub's hold is taken so.)
std::optional<FileLock> take_hold_file(const std::filesystem::path& file);

}  // namespace varnelle::jobs
