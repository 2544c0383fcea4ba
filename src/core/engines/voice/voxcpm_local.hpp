// VoxCPM2 on this computer: its folder in the application home (Python
// environment, model cache, marker, log, server program), installing and
// updating it with uv, and the one long-lived server process that speaks one
// line per request over JSON lines on its standard input and output.
// Every line goes through one process-wide lock around the server, so the
// server speaks one line at a time. The server is started by the first line
// and kept for the rest of the run; a pause while a request is out leaves it
// running (its late reply is skipped by the next request, whose id differs),
// a pause while it starts kills it.
// Thread-safe: say() takes the server's lock; install() and update() run on
// a blocking worker and take the lock only for update's one try at stopping
// an idle server.
#pragma once
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/addons/addons.hpp"

namespace varnelle::voxcpm_local {

// The version an install pins, and the marker's whole content.
inline constexpr std::string_view kPin = "voxcpm==2.0.3";
inline constexpr std::string_view kModel = "openbmb/VoxCPM2";

// home/"voxcpm-local", its "voxcpm.log", its marker "installed", its
// interpreter "venv/bin/python". Built afresh on every call.
std::filesystem::path dir();
std::filesystem::path log();
std::filesystem::path mark();
std::filesystem::path python();

// {installed, dir}, as the offline add-on answers it.
using Status = addons::Status;
// Never fails, creates nothing.
Status status();

// Blocking. install() makes the environment, installs the pinned package,
// fetches the model and writes the marker last; update() installs when
// nothing is, else upgrades the package and the model and stops an idle
// server, leaving the marker. Each throws the first failing step.
Status install();
Status update();

// Runs one install or update command to its end with HF_HOME set to the
// cache; Error::failed(what, its last output line or "no reason given")
// unless it exits with 0; Error::io when it cannot start.
void step(process::Command cmd, const std::string& what);

// Error::failed("VoxCPM2 on this computer", "<what>: <last log line> (the
// whole log is <path>)"), "no message" standing for an empty or missing log.
Error stopped(std::string_view what);

// Has the server speak `text` (line feeds sent as spaces) into the WAV file
// `out`, in a voice made from `description` or cloned from `clip`. Returns
// once the file is complete. Throws engines::SpeakError (LineFailed when the
// server could not speak this line, Stop otherwise; never Busy), or
// Error::paused() soon after `stop` fires.
void say(std::string_view text, const std::optional<std::string>& description,
         const std::optional<std::filesystem::path>& clip, const std::filesystem::path& out, std::stop_token stop);

// Stops the server unless a line is being voiced (one try at the lock), so
// the next line starts a fresh one; false when a line held the lock.
bool stop_idle_server();

// The server program, as built into the binary.
std::string_view program_text();

}  // namespace varnelle::voxcpm_local
