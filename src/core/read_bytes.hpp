// Reading a whole file into memory, with the system's own error text.
#pragma once
#include <filesystem>
#include <string>

namespace varnelle {

// The file's bytes; Error::io (the system's text) when it cannot be read,
// a folder included.
std::string read_bytes(const std::filesystem::path& path);
// The same for `name` in the open folder `dir_fd`: one name looked up, not a
// whole path, for callers reading many files of one folder.
std::string read_bytes_at(int dir_fd, const char* name);

}  // namespace varnelle
