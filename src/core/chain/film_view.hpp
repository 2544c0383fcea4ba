// A film as the page shows it: the manifest without its map of records, the
// folder's rows (each carrying its record) and the full-dub state. The full
// dub asks the library for the rest; the library knows nothing of it.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/library/film_listing.hpp"
#include "core/library/manifest.hpp"

namespace varnelle::chain {

struct FilmView {
  manifest::Film film;
  std::vector<manifest::FileInfo> files;
  std::optional<Chain> chain;
};

void to_json(json::Ordered& j, const FilmView& view);

// Never fails: a folder that cannot be listed has no rows, a chain that does
// not read is none. A chain saved as running that no task holds (its last
// state could not be saved) is shown paused at its step, and left as saved.
FilmView view(manifest::Film film);

// Every film of the library as the page shows it, newest first: the compact
// JSON array of their views. Throws Error::json for a text that cannot be
// written.
std::string views_json(const std::filesystem::path& library);

}  // namespace varnelle::chain
