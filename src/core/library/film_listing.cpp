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

std::vector<FileInfo> film_files(const Film& film) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(film.dir.c_str()));
  if (!dir) throw Error::last_os_error();

  std::vector<FileInfo> rows;
  std::map<std::string, std::optional<std::string>> hashed;  // input name → current hash, none when unhashable
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;

    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::last_os_error();
    if (!S_ISREG(st.st_mode)) continue;
    const std::string name = utf8::lossy(raw);
    if (name == "film.json" || name.front() == '.' || name.ends_with("tmp~")) continue;

    FileInfo row{name, static_cast<std::uint64_t>(st.st_size), std::nullopt, {}};
    if (auto found = film.manifest.files.find(name); found != film.manifest.files.end()) {
      row.record = found->second;
      for (const auto& [input, recorded] : found->second.inputs) {
        auto [slot, fresh] = hashed.try_emplace(input);
        if (fresh) {
          try {
            slot->second = hash_file(film.dir / input);
          } catch (const Error&) {
            // Gone or unreadable: no hash, so the input counts as stale.
          }
        }
        if (!slot->second || *slot->second != recorded) row.stale_inputs.push_back(input);
      }
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return rows;
}

}  // namespace varnelle::manifest
