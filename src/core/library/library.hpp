// The film library: one folder (the setting library_dir) holding one folder
// per film, each a film because it holds a readable film.json. Listing,
// import of a local media file, and the naming rules films share.
// Blocking file work; thread-safe.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/manifest.hpp"

namespace varnelle::manifest {

// Every film of the library, newest created_at first, equal times by title
// (bytes, ascending). A library that cannot be read gives none; a folder
// whose name is not UTF-8 is no film until it is renamed.
std::vector<Film> list_films(const std::filesystem::path& library);

// A film as the listing found it: its folder and its manifest as the
// listing's cache holds it, the same object for as long as film.json stays
// as it is.
struct ListedFilm {
  std::filesystem::path dir;
  std::shared_ptr<const Manifest> manifest;
};

// The films of list_films(), in its order, without a copy of each manifest.
std::vector<ListedFilm> listed_films(const std::filesystem::path& library);

// Imports the file at `path` as a new film: its own folder named by the title,
// the file hard-linked (copied only when a link cannot be made) under a tidy
// name that no step writes (import_name), and a manifest recording it.
// Throws Error.
Film create_film(const std::filesystem::path& library, const std::filesystem::path& path);

// The first free folder for `title`: the title, then "title 2", "title 3"…
// A name that anything holds is taken, a link that leads nowhere included.
std::filesystem::path unique_dir(const std::filesystem::path& library, const std::string& title);

// The lower-case, hyphenated form of `text` that names a film's files; never empty.
std::string slug(std::string_view text);

// Whether the file's extension is one of the media kinds an import probes.
bool is_media(const std::filesystem::path& path);

}  // namespace varnelle::manifest
