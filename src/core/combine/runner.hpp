// The long ffmpeg runs of the render and split jobs, inside a job's part: in
// the job's work folder, quiet, with ffmpeg's progress as the part's
// fraction, killed at once by a pause. Before each run, processes left over
// from an earlier run of the same job (ones whose command line still names
// the work folder) are killed (ffmpeg::stop_orphans).
// Blocks the part's thread; no shared state.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/run.hpp"
#include "platform/process.hpp"

namespace varnelle::combine {

// What ffmpeg logs: errors only, or from information on with each line
// tagged with its level (the loudness statistics of an ffmpeg without
// loudnorm's stats_file come at that level).
enum class Log { Errors, Info };

// Runs ffmpeg with "-y", "-nostdin", "-hide_banner", "-v", "error" (or
// "level+info"), "-progress", "pipe:1", "-nostats" before `args`, in `work`,
// turning its output time into the part's fraction of `seconds`. Answers
// what ffmpeg wrote. Throws Error::missing("ffmpeg"), Error::io when it cannot
// start, Error::paused() on a pause (ffmpeg is killed), and
// Error::failed("ffmpeg", its standard error trimmed, possibly empty; with
// Log::Info only what "-v error" would have printed) for any other ending.
process::Output run_ffmpeg(jobs::Ctx& ctx, const std::filesystem::path& work, std::vector<std::string> args,
                           double seconds, Log log = Log::Errors);

// From a standard error written with "-v level+info", the lines "-v error"
// would have written: those tagged [error], [fatal] or [panic] (after an
// optional "[name @ address] "), the tag removed; untagged lines go with the
// line before. Trimmed.
std::string error_lines(std::string_view err);

}  // namespace varnelle::combine
