// The rows of a film folder: every regular file (not film.json, dot names or
// "tmp~" names) with its size, its record and the inputs that changed since
// it was made. Built afresh on every call from the folder's names, which are
// read again whenever the folder changes; blocking file work.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/library/manifest.hpp"

namespace varnelle::file_cache {
class Folders;
}

namespace varnelle::manifest {

struct FileInfo {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::uint64_t size_bytes = 0;
  std::optional<FileRecord> record;
  std::vector<std::string> stale_inputs;  // changed or gone since the record, by name
};

void to_json(json::Ordered& j, const FileInfo& row);

// The film folder's rows sorted by name (bytes). Each input name is hashed at
// most once per call. Throws Error::io when the folder cannot be listed or a
// file's metadata cannot be read.
std::vector<FileInfo> film_files(const Film& film);

// A row as film_files() makes it, pointing at its record in the map it was
// made from instead of holding a copy.
struct FileRow {
  std::string name;
  std::uint64_t size_bytes = 0;
  const FileRecord* record = nullptr;
  std::vector<std::string> stale_inputs;
  bool operator==(const FileRow&) const = default;
};

// The rows of the film folder `dir` whose manifest holds `records`, as
// film_files() gives them.
std::vector<FileRow> file_rows(const std::filesystem::path& dir, const std::map<std::string, FileRecord>& records);
// The rows with a copy of each record.
std::vector<FileInfo> with_records(const std::vector<FileRow>& rows);

// The film folders' names as file_rows() last read them. A listing of the
// whole library passes over them (file_cache::Folders), so a film that is
// gone is forgotten.
file_cache::Folders& film_folders();

}  // namespace varnelle::manifest
