// Episode cuts: a finished export cut into numbered episode files of a fixed
// length ("<title> ep-01.mp4" onwards), streams copied, into an episodes
// folder. The cut is made in a hidden folder beside it and replaces the
// earlier episode files (of any title) only once it is whole; such a folder
// that a killed cut left is removed by the next cut into the same folder.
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
// a title to name its episodes." (nothing touched), Error::io (a folder
// cannot be made, listed or cleared, ffmpeg cannot start),
// Error::missing("ffmpeg"), Error::failed("ffmpeg", its standard error,
// trimmed) and Error::message "ffmpeg finished without writing the
// episodes.". After a failure before the new episodes are moved in, the
// earlier cut is as it was and nothing of the new one is left.
std::vector<std::filesystem::path> episodes(const std::filesystem::path& video, std::uint32_t every_s,
                                            const std::filesystem::path& out_dir, std::string_view title);

}  // namespace varnelle::combine
