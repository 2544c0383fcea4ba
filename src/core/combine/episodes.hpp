// Episode cuts: a finished export cut into numbered episode files of a fixed
// length ("<title> ep-01.mp4" onwards), streams copied, in an episodes
// folder whose earlier episode files (of any title) are deleted first.
// Blocks the caller's thread while ffmpeg runs. Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle::combine {

// The title as a file name: control characters and / \ : * ? " < > | become
// spaces, white space collapses and is trimmed, leading dots go.
std::string episode_name(std::string_view title);

// "<…> ep-<digits>.mp4" or "<…>.ep<digits>.mp4", exactly so.
bool is_episode_file(const std::filesystem::path& file);

// Cuts `video` every `every_s` seconds into `out_dir` and answers the
// episode files there, sorted by name. Throws Error::message "The film needs
// a title to name its episodes." (nothing touched), Error::io (the folder
// cannot be made, listed or cleared, ffmpeg cannot start),
// Error::missing("ffmpeg") and Error::failed("ffmpeg", its standard error,
// trimmed). Earlier episodes are gone even when the cut then fails.
std::vector<std::filesystem::path> episodes(const std::filesystem::path& video, std::uint32_t every_s,
                                            const std::filesystem::path& out_dir, std::string_view title);

}  // namespace varnelle::combine
