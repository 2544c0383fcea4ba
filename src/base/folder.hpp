// Folder listings: the one way the studio walks the entries of a folder.
// An entry that cannot be read is skipped and the listing goes on, so one bad
// entry neither hides the rest of the folder nor reaches a caller that would
// read, upload or keep it.
// Thread-safe: no shared state.
#pragma once
#include <filesystem>
#include <vector>

namespace varnelle {

// The entries directly in `dir` (`dir` joined with each name), in the order
// the file system gives them, without "." and "..". An entry whose kind
// cannot be read, following symbolic links, is left out: a link whose target
// is missing or loops, an entry removed since the folder was read.
// Throws Error::io when `dir` cannot be opened, or when reading the folder
// itself fails partway: the system gives no way past that point, and a list
// silently cut short would pass for the whole folder.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& dir);

// The same, with none for a folder that cannot be listed: for callers to whom
// such a folder simply holds nothing.
std::vector<std::filesystem::path> list_folder_or_empty(const std::filesystem::path& dir);

}  // namespace varnelle
