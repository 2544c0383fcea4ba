/*
 * Gathers a film, its file rows and its chain into one view, for one film or a whole library, and
 * writes that view as one JSON object.
 */
#include "core/library/film_view.hpp"

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"
#include "core/library/library.hpp"
#include "platform/process.hpp"

namespace varnelle::manifest {

void to_json(json::Ordered& j, const FilmView& v) {
  const json::Ordered manifest = v.film.manifest;
  j = json::Ordered::object();
  j["dir"] = utf8::lossy(v.film.dir.string());
  for (const auto& [key, value] : manifest.items())
    if (key != "files") j[key] = value;
  j["files"] = v.files;
  j["chain"] = json::or_null(v.chain);
}

FilmView view(Film film) {
  FilmView v;
  try {
    v.files = film_files(film);
  } catch (const Error&) {
    // Shown with no rows; the film itself is still listed.
  }
  v.chain = chain::load(film.dir);
  // The film is moved last, since the calls above still read it.
  v.film = std::move(film);
  return v;
}

std::vector<FilmView> views(const std::filesystem::path& library) {
  auto all = list_films(library);
  std::vector<FilmView> out(all.size());
  // Each index fills its own slot, so the order of list_films() holds whichever view is done
  // first.
  parallel::for_each_index(all.size(), [&](std::size_t i) { out[i] = view(std::move(all[i])); });
  return out;
}

}  // namespace varnelle::manifest
