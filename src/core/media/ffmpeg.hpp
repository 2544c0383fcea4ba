// The one ffmpeg runner every caller goes through: the transcription's sound,
// renders, frames, level strips, cuts and downloads.
// A run finds ffmpeg afresh and starts it with the caller's arguments exactly
// as given, in its own process group. A run has failed when ffmpeg ended
// with a status other than 0 or said it could not write or close an output,
// whatever its status. Standard error is kept for the failure text.
// Standard output is either ffmpeg's progress report (the caller passes
// "-progress", "pipe:1"), read line by line as it comes, or what the run
// makes, handed back whole as text or as raw bytes (a JPEG, raw samples).
// A stop (a job's pause) kills ffmpeg and all it started at once.
// A run blocks the calling thread until ffmpeg has ended.
// Thread-safe: no shared state.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/media/helpers.hpp"  // find_tool, the start of every run
#include "core/media/probe.hpp"    // the facts a run's length is known by
#include "platform/process.hpp"

namespace varnelle::ffmpeg {

// Hears how far ffmpeg's output has come, in microseconds ("out_time_us=").
using OnTime = std::function<void(double out_time_us)>;

// An OnTime that hands on the time as a share of `seconds` of expected
// output (below one microsecond, or not a number: one microsecond), kept
// within 0 … 1 (a time that is not a number: 0).
OnTime fraction_of(double seconds, std::function<void(float)> on_fraction);

// The time of a progress line, "out_time_us=" and a number (a carriage
// return at its end aside); none for any other line and for a value that is
// no number (ffmpeg writes N/A there before the first frame).
std::optional<double> progress_time(std::string_view line);

// `text` with every "%" doubled, so that a numbered output pattern (or
// yt-dlp's name template) reads each as a literal percent sign.
std::string doubled_percent(std::string_view text);

// One run; callers name only what they set (designated initializers).
struct Run {
  std::vector<std::string> args = {};             // everything after the program
  std::optional<std::filesystem::path> cwd = {};  // ffmpeg's working folder
  // Set: standard output is the progress report, and each time it carries
  // is handed here as it comes.
  OnTime on_time = {};
  // Standard output handed back as raw bytes, not decoded text.
  bool raw_out = false;
  // What a failure says from standard error; by default all of it, trimmed.
  std::function<std::string(std::string_view err)> failure_detail = {};
  // False: any ending is handed back as it is, for a caller that judges it
  // itself (with ended_well, where the run writes files) or ignores it.
  bool check_status = true;
};

// Runs ffmpeg to its end and returns what it wrote (it ended well).
// Throws Error::missing("ffmpeg"), Error::io when it cannot start,
// Error::paused() when `stop` fires first (ffmpeg's group is killed within
// ~100 ms), and Error::failed("ffmpeg", detail) for any other ending, a
// death by a signal and a failed write included: the detail is the run's
// failure_detail of standard error, followed by any failed write ffmpeg
// reported that it leaves out.
process::Output run(const Run& spec, std::stop_token stop = {});

// Whether a run made its output whole: its exit status is 0 and ffmpeg did
// not say it could not write or close an output. ffmpeg 5.1 ends with status
// 0 when only its last writes fail (the final flush, the trailer, the close:
// a full disk, a file-size limit), and leaves a cut-off file.
bool ended_well(const Run& spec, const process::Output& out);

// Starts ffmpeg with the run's arguments and working folder and hands over
// the child, for a caller that reads standard output as it comes
// (Child::read_out). Throws Error::missing("ffmpeg") and Error::io.
process::Child start(const Run& spec);

}  // namespace varnelle::ffmpeg
