#include "core/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.hpp"
#include "core/manifest.hpp"
#include "core/unicode.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;

namespace {

Error errno_error() { return Error::io(std::error_code(errno, std::system_category())); }

bool is_separator(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E))
    return true;
  return unicode::is_white_space(c);
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

char32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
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
  return unicode::is_valid_utf8(ext) ? ext : std::string();
}

}  // namespace

std::string slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view ch = text.substr(i, n);
    i += n;
    if (is_separator(decode(ch))) {
      if (!out.empty() && out.back() != '-') out += '-';
    } else {
      out += unicode::lower(ch);  // one character at a time: no context, as the mapping of that character alone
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
  for (unsigned long n = 2; ::stat(candidate.c_str(), &st) == 0; ++n)
    candidate = library / (title + " " + std::to_string(n));
  return candidate;
}

std::vector<Film> list_films(const fs::path& library) {
  std::vector<Film> films;
  std::error_code ec;
  fs::directory_iterator it(library, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    try {
      films.push_back(Film::open(it->path()));
    } catch (const Error&) {
      // Not a film: a plain file, a folder without film.json, or a manifest that does not read.
    }
  }
  std::stable_sort(films.begin(), films.end(), [](const Film& a, const Film& b) {
    if (a.manifest.created_at != b.manifest.created_at) return a.manifest.created_at > b.manifest.created_at;
    return a.manifest.title < b.manifest.title;
  });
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
  if (!unicode::is_valid_utf8(base)) base = "Film";
  base = std::string(unicode::trim(base));
  const std::size_t dot = base.find('.');
  const std::string title = base.substr(0, dot);
  const std::string rest = dot == std::string::npos ? std::string() : base.substr(dot);
  const std::string stem = slug(title);

  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) throw Error::io(ec);

  // Two imports of one title at the same moment may pick the same free name;
  // the one that loses takes the next name instead of failing.
  fs::path dir;
  for (;;) {
    dir = unique_dir(library, title);
    if (::mkdir(dir.c_str(), 0777) == 0) break;
    if (errno != EEXIST) throw errno_error();
  }

  const std::string name = stem + unicode::lower(rest) + "." + unicode::lower(extension_of(path));
  const fs::path target = dir / name;
  // Hard link first: importing a 40 GB film must not copy it.
  // A link to a symbolic link would be a link to the link: follow it to the file.
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error::io(ec);
  }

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
