// A paid answer whose file could not be written (a full disk) is held in
// memory under that file's path until a later write of it succeeds in this
// process, so that a resume writes it instead of paying for it again. Held
// answers go with the process.
// Thread-safe: one process-wide table with its own mutex.
#pragma once
#include <filesystem>
#include <string>

namespace varnelle::jobs {

// Writes `bytes` to `file` (write_atomic); when that fails, the bytes are
// held under `file` and the write's error is rethrown.
void write_or_hold(const std::filesystem::path& file, std::string bytes);

// Writes what is held under `file`: true once it is written (and no longer
// held), false when nothing is held. A write that fails again keeps it held
// and throws its error.
bool write_held(const std::filesystem::path& file);

}  // namespace varnelle::jobs
