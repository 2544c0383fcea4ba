// Episode cuts: a finished export cut into numbered episode files of a fixed
// length ("<title> ep-01.mp4" onwards), streams copied, into an episodes
// folder. The cut is made in a hidden folder beside it; a folder that a
// killed cut left there is removed by the next cut into the same folder.
// Once whole, the cut is put beside the folder with one rename, and from
// then on replaces the earlier episode files (of any title) however the
// studio ends: whoever looks at the folder next finishes that (finish_cut),
// so its episodes are all of one cut.
// Blocks the caller's thread while ffmpeg runs. Thread-safe: a cut is put in
// place under its film's lock (manifest::lock_film of the folder's parent).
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
// episodes.". After a failure before the new cut is put beside the folder,
// the earlier cut is as it was and nothing of the new one is left; after
// it, the new cut replaces the earlier one at the next look.
std::vector<std::filesystem::path> episodes(const std::filesystem::path& video, std::uint32_t every_s,
                                            const std::filesystem::path& out_dir, std::string_view title);

// "<parent>/.<name>.next" of the episodes folder `out_dir`: where a whole cut
// waits to replace the folder's episodes.
std::filesystem::path next_cut(const std::filesystem::path& out_dir);

// Finishes putting in place a cut that waits for `out_dir`; nothing when none
// waits. Throws Error::io when an episode cannot be moved in or an earlier
// one deleted; what is done stays done, and the next look goes on from there.
void finish_cut(const std::filesystem::path& out_dir);

}  // namespace varnelle::combine
