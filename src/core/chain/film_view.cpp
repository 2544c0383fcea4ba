#include "core/chain/film_view.hpp"

#include "base/error.hpp"
#include "base/file_cache.hpp"
#include "base/json_array.hpp"
#include "base/parallel.hpp"
#include "base/utf8.hpp"
#include "core/library/library.hpp"
#include "platform/process.hpp"

namespace varnelle::chain {

namespace {

// Each film's full dub as last read. Most films have none, which the cache
// answers from the missing file's metadata alone.
file_cache::Cache<Chain>& saved_chains() {
  static file_cache::Cache<Chain> cache;
  return cache;
}

// chain::load through the cache: null when chain.json is missing or does not read.
std::shared_ptr<const Chain> chain_of(const std::filesystem::path& film_dir) {
  return saved_chains().get(file_of(film_dir).native(),
                            [](std::string text) { return json::read<Chain>(std::move(text)); });
}

// Whether a full dub saved as running has no task: no studio holds it. Its
// task ended without saving how (the disk refused its last state).
bool left_running(const std::shared_ptr<const Chain>& chain, const std::filesystem::path& film_dir) {
  if (!chain || !std::holds_alternative<Running>(chain->state)) return false;
  try {
    return take_hold(film_dir).has_value();
  } catch (const Error&) {
    return false;  // a hold that cannot be looked at may be held
  }
}

// The chain as the page is shown it: one left running is paused at its step,
// as a job left running is listed paused, so "Go on" is there; nothing is saved.
std::optional<Chain> shown(const std::shared_ptr<const Chain>& chain, bool left) {
  if (!chain) return std::nullopt;
  Chain out = *chain;
  if (left) out.state = Paused{std::get<Running>(chain->state).step};
  return out;
}

// A film's view as written for the page, and what it was written from.
struct Written {
  std::shared_ptr<const manifest::Manifest> manifest;
  std::shared_ptr<const Chain> chain;
  bool left_running = false;
  std::vector<manifest::FileRow> rows;
  std::string text;
};

// Each film's view as last written. The manifest and the chain are the
// objects their caches keep while the files are unchanged, so a film whose
// manifest, chain and rows are the ones its text was written from is not
// written again: writing the views was most of a listing's work.
file_cache::Kept<std::shared_ptr<const Written>>& written_views() {
  static file_cache::Kept<std::shared_ptr<const Written>> kept;
  return kept;
}

std::shared_ptr<const Written> written(const manifest::ListedFilm& film) {
  auto chain = chain_of(film.dir);
  const bool left = left_running(chain, film.dir);
  std::vector<manifest::FileRow> rows;
  try {
    rows = manifest::file_rows(film.dir, film.manifest->files);
  } catch (const Error&) {
    // Shown with no rows; the film itself is still listed.
  }
  auto& kept = written_views();
  const auto before = kept.find(film.dir.native());
  if (before && (*before)->manifest == film.manifest && (*before)->chain == chain &&
      (*before)->left_running == left && (*before)->rows == rows)
    return *before;

  const FilmView view{manifest::Film{film.dir, *film.manifest}, manifest::with_records(rows), shown(chain, left)};
  auto made = std::make_shared<const Written>(
      Written{film.manifest, std::move(chain), left, std::move(rows), json::compact(json::Ordered(view))});
  kept.put(film.dir.native(), made);
  return made;
}

}  // namespace

void to_json(json::Ordered& j, const FilmView& v) {
  j = json::Ordered::object();
  j["dir"] = utf8::lossy(v.film.dir.string());
  manifest::add_fields(j, v.film.manifest);
  j["files"] = v.files;
  j["chain"] = json::or_null(v.chain);
}

FilmView view(manifest::Film film) {
  FilmView v;
  try {
    v.files = manifest::film_files(film);
  } catch (const Error&) {
    // Shown with no rows; the film itself is still listed.
  }
  const auto chain = chain_of(film.dir);
  v.chain = shown(chain, left_running(chain, film.dir));
  v.film = std::move(film);
  return v;
}

std::string views_json(const std::filesystem::path& library) {
  const auto films = manifest::listed_films(library);
  auto& chains = saved_chains();
  auto& kept = written_views();
  auto& folders = manifest::film_folders();
  const auto chains_pass = chains.start_pass();
  const auto kept_pass = kept.start_pass();
  const auto folders_pass = folders.start_pass();
  std::vector<std::shared_ptr<const Written>> views(films.size());
  parallel::for_each_index(films.size(), [&](std::size_t i) { views[i] = written(films[i]); });
  chains.forget_unused_since(chains_pass);
  kept.forget_unused_since(kept_pass);
  folders.forget_unused_since(folders_pass);

  std::vector<std::string_view> texts;
  texts.reserve(views.size());
  for (const auto& view : views) texts.push_back(view->text);
  return json::array_text(texts);
}

}  // namespace varnelle::chain
