#include "base/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace varnelle {

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& dir) {
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) throw Error::last_os_error();
  std::vector<std::filesystem::path> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) throw Error::last_os_error();
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing names the kind of most entries; a link, or an entry on a
    // file system that does not say, is looked at through the link.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, 0) != 0) continue;
    }
    entries.push_back(dir / name);
  }
}

std::vector<std::filesystem::path> list_folder_or_empty(const std::filesystem::path& dir) {
  try {
    return list_folder(dir);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace varnelle
