// Processes a run left behind: a child's own children (ffmpeg under yt-dlp)
// outlive a studio that was killed, since the parent-death signal reaches
// only the direct child, and go on writing into the job's work folder. A
// run that takes the folder up again stops them first.
// Blocks while pkill runs; no shared state.
#pragma once
#include <filesystem>
#include <string>

namespace varnelle::ffmpeg {

// Kills (SIGKILL, through pkill found on PATH) every process whose command
// line holds `folder`'s path, and waits for pkill. Never fails: a missing
// pkill, no match or any other outcome is ignored.
void stop_orphans(const std::filesystem::path& folder);

// The path's text with each of . [ ] ( ) * + ? { } | ^ $ \ behind a
// backslash: a pattern that matches that text literally.
std::string orphan_pattern(const std::filesystem::path& folder);

}  // namespace varnelle::ffmpeg
