// Film files: history copies of a file before a tool overwrites it.
// The copies live in ".work/history" beside the file, named "<name>.<unix
// seconds>"; their names are the only record of when they were made. At most
// one copy per file per hour, so an editor that saves often keeps one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/clock.hpp"
#include "core/tool.hpp"

namespace varnelle {

// Copies `path` into the history folder beside it unless its newest copy is
// under 3600 s old. A path that names no regular file (or whose name is not
// UTF-8) is no error and nothing happens. A copy appears under its name only
// whole (copy_whole); the scratch of one a crash cut off is removed. Throws
// Error::io when the folder cannot be made or the copy cannot be written.
void keep_old(const std::filesystem::path& path, const std::function<std::uint64_t()>& clock = now);

}  // namespace varnelle
