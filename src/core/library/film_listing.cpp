#include "core/library/film_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <map>
#include <memory>

#include "base/error.hpp"
#include "base/file_cache.hpp"
#include "base/utf8.hpp"
#include "core/library/hashes.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;

// Each film folder's names as last read: the page lists the library every
// few seconds, and a folder's names rarely change.
file_cache::Folders& film_folders() {
  static file_cache::Folders folders;
  return folders;
}

void to_json(json::Ordered& j, const FileInfo& row) {
  j = json::Ordered{{"name", row.name},
                    {"size_bytes", row.size_bytes},
                    {"record", json::or_null(row.record)},
                    {"stale_inputs", row.stale_inputs}};
}

std::vector<FileRow> file_rows(const fs::path& folder, const std::map<std::string, FileRecord>& records) {
  const auto entries = film_folders().get(folder.native());
  if (!entries) throw Error::last_os_error();

  // Every regular file with its metadata; an input among them is hashed
  // from what was read here.
  struct Seen {
    const std::string* raw;
    std::string name;
    struct stat st;
  };
  std::vector<Seen> files;
  std::string path = folder.native() + "/";
  const std::size_t folder_size = path.size();
  for (const auto& entry : *entries) {
    const std::string& raw = entry.name;
    std::string name = utf8::lossy(raw);
    if (name == "film.json" || name.front() == '.' || name.ends_with("tmp~")) continue;
    // The listing's own word on what the entry is spares a look at folders
    // and links; only a regular file's size needs its metadata.
    if (entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;
    path.resize(folder_size);
    path += raw;
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::last_os_error();
    if (S_ISREG(st.st_mode)) files.push_back({&raw, std::move(name), st});
  }

  std::vector<FileRow> rows;
  std::map<std::string, std::optional<std::string>> hashed;  // input name → current hash, none when unhashable
  for (const auto& [raw, name, st] : files) {
    FileRow row{name, static_cast<std::uint64_t>(st.st_size), nullptr, {}};
    if (auto found = records.find(name); found != records.end()) {
      row.record = &found->second;
      for (const auto& [input, recorded] : found->second.inputs) {
        auto [slot, fresh] = hashed.try_emplace(input);
        if (fresh) {
          try {
            const auto seen = std::find_if(files.begin(), files.end(),
                                           [&](const Seen& file) { return *file.raw == input; });
            slot->second = seen != files.end() ? hash_film_file(folder / input, seen->st) : hash_file(folder / input);
          } catch (const Error&) {
            // Gone or unreadable: no hash, so the input counts as stale.
          }
        }
        if (!slot->second || *slot->second != recorded) row.stale_inputs.push_back(input);
      }
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const FileRow& a, const FileRow& b) { return a.name < b.name; });
  return rows;
}

std::vector<FileInfo> with_records(const std::vector<FileRow>& rows) {
  std::vector<FileInfo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({row.name, row.size_bytes, std::nullopt, row.stale_inputs});
    if (row.record) out.back().record = *row.record;
  }
  return out;
}

std::vector<FileInfo> film_files(const Film& film) { return with_records(file_rows(film.dir, film.manifest.files)); }

}  // namespace varnelle::manifest
