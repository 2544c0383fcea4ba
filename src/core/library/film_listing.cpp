#include "core/library/film_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/library/hashes.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;

namespace {
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

void to_json(json::Ordered& j, const FileInfo& row) {
  j = json::Ordered{{"name", row.name},
                    {"size_bytes", row.size_bytes},
                    {"record", json::or_null(row.record)},
                    {"stale_inputs", row.stale_inputs}};
}

std::vector<FileRow> file_rows(const fs::path& folder, const std::map<std::string, FileRecord>& records) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) throw Error::last_os_error();

  std::vector<FileRow> rows;
  std::map<std::string, std::optional<std::string>> hashed;  // input name → current hash, none when unhashable
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const std::string name = utf8::lossy(raw);
    if (name == "film.json" || name.front() == '.' || name.ends_with("tmp~")) continue;
    // The listing's own word on what the entry is spares a look at folders
    // and links; only a regular file's size needs its metadata.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;

    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::last_os_error();
    if (!S_ISREG(st.st_mode)) continue;

    FileRow row{name, static_cast<std::uint64_t>(st.st_size), nullptr, {}};
    if (auto found = records.find(name); found != records.end()) {
      row.record = &found->second;
      for (const auto& [input, recorded] : found->second.inputs) {
        auto [slot, fresh] = hashed.try_emplace(input);
        if (fresh) {
          try {
            slot->second = hash_file(folder / input);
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
