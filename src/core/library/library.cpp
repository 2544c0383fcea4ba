#include "core/library/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder.hpp"
#include "base/file_cache.hpp"
#include "base/parallel.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/library/film_names.hpp"
#include "core/tool.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;

namespace {

constexpr int kFolderTries = 100;

bool is_separator(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))
    return true;
  return utf8::is_space(c);
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return s;
}

// The extension without its dot; empty when there is none or it is not UTF-8.
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return utf8::valid(ext) ? ext : std::string();
}

// The manifests of the films listed, each read again only once its film.json
// changes: the page lists the library every few seconds.
file_cache::Cache<Manifest>& listed_manifests() {
  static file_cache::Cache<Manifest> cache;
  return cache;
}

}  // namespace

std::string slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = utf8::next(text, i);
    if (is_separator(c)) {
      if (!out.empty() && out.back() != '-') out += '-';
    } else {
      // One character at a time: each takes its own mapping, without context.
      out += unicode::lower(text.substr(at, i - at));
    }
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "film" : out;
}

bool is_media(const fs::path& path) {
  static const char* kKinds[] = {"mp4", "mkv", "mov", "avi", "m4v", "wav", "m4a",
                                 "mp3", "ogg", "ts",  "webm", "flac", "opus"};
  const std::string ext = lower_ascii(extension_of(path));
  return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return ext == k; });
}

fs::path unique_dir(const fs::path& library, const std::string& title) {
  fs::path candidate = library / title;
  struct stat st {};
  // The name itself, not what it leads to: a link to a missing disk or to
  // itself takes its name as much as a folder does.
  for (unsigned long n = 2; ::lstat(candidate.c_str(), &st) == 0; ++n)
    candidate = library / (title + " " + std::to_string(n));
  return candidate;
}

std::vector<ListedFilm> listed_films(const fs::path& library) {
  std::vector<fs::path> entries = list_folder_or_empty(library);
  // A folder whose name is not UTF-8 (one copied from an old archive) has a
  // name no command can carry, and one such name in a listing would make the
  // whole listing unwritable: it is not listed until it is renamed.
  std::erase_if(entries, [](const fs::path& entry) { return !utf8::valid(entry.filename().native()); });

  auto& manifests = listed_manifests();
  const auto pass = manifests.start_pass();
  std::vector<ListedFilm> opened(entries.size());
  parallel::for_each_index(entries.size(), [&](std::size_t i) {
    // No manifest for what is not a film: a plain file, a folder without
    // film.json, or a manifest that does not read. The entry's path always
    // ends in its name, so film.json's is a plain join.
    auto manifest = manifests.get(entries[i].native() + "/film.json", read_manifest);
    opened[i] = {std::move(entries[i]), std::move(manifest)};
  });
  manifests.forget_unused_since(pass);

  std::vector<ListedFilm> films;
  for (auto& film : opened)
    if (film.manifest) films.push_back(std::move(film));
  std::stable_sort(films.begin(), films.end(), [](const ListedFilm& a, const ListedFilm& b) {
    if (a.manifest->created_at != b.manifest->created_at) return a.manifest->created_at > b.manifest->created_at;
    return a.manifest->title < b.manifest->title;
  });
  return films;
}

std::vector<Film> list_films(const fs::path& library) {
  std::vector<Film> films;
  for (auto& film : listed_films(library)) films.push_back(Film{std::move(film.dir), *film.manifest});
  return films;
}

Film create_film(const fs::path& library, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error::message(path.string() + " is not a file.");

  Film film;
  if (is_media(path)) {
    film.manifest.facts = ffmpeg::probe(path);
    film.manifest.source.emplace();  // named below, once the file's name is known
  }

  std::string base = path.stem().string();
  if (!utf8::valid(base)) base = "Film";
  base = std::string(utf8::trim(base));
  const std::size_t dot = base.find('.');
  const std::string title = base.substr(0, dot);
  const std::string rest = dot == std::string::npos ? std::string() : base.substr(dot);
  const std::string stem = slug(title);

  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) throw Error::io(ec);

  // Two imports of one title at the same moment may pick the same free name;
  // the one that loses takes the next name instead of failing. A bounded
  // number of times: a name that stays taken though it looks free must end
  // the import, not spin.
  fs::path dir;
  for (int tries = 1;; ++tries) {
    dir = unique_dir(library, title);
    if (::mkdir(dir.c_str(), 0777) == 0) break;
    if (errno != EEXIST || tries == kFolderTries) throw Error::last_os_error();
  }

  // Never a name a step writes: a re-imported export would be rendered over.
  const std::string name = import_name(stem, unicode::lower(rest), unicode::lower(extension_of(path)));
  const fs::path target = dir / name;
  // Hard link first: importing a 40 GB film must not copy it.
  // A link to a symbolic link would be a link to the link: follow it to the file.
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) copy_whole(path, target);

  film.dir = dir;
  film.manifest.version = 1;
  film.manifest.title = title;
  film.manifest.stem = stem;
  if (film.manifest.source) film.manifest.source = name;
  film.manifest.created_at = now();
  film.record(name, Tool::Imported, nullptr, {});
  return film;
}

}  // namespace varnelle::manifest
