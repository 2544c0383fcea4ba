// The films group: the library as the page sees it (list_films, create_film,
// search_library) and accept_inputs, which keeps an out-of-date file as it is.
#pragma once
#include <optional>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/library/film_listing.hpp"
#include "core/library/manifest.hpp"

namespace varnelle::commands::films {

// A film as the page shows it: the manifest without its map of records, the
// folder's rows (each carrying its record) and the full-dub state.
struct FilmView {
  manifest::Film film;
  std::vector<manifest::FileInfo> files;
  std::optional<chain::Chain> chain;
};

void to_json(json::Ordered& j, const FilmView& view);

// Never fails: a folder that cannot be listed has no rows, a chain that does
// not read is none.
FilmView view(manifest::Film film);

}  // namespace varnelle::commands::films
