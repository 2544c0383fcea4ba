// Films group: list_films, create_film, search_library, accept_inputs.
#include "commands/films.hpp"

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/library/library.hpp"
#include "core/library/search.hpp"
#include "platform/process.hpp"

namespace varnelle::commands {
namespace films {

namespace {
constexpr std::size_t kSearchLimit = 200;
}  // namespace

void to_json(json::Ordered& j, const FilmView& v) {
  const json::Ordered manifest = v.film.manifest;
  j = json::Ordered::object();
  j["dir"] = process::lossy_utf8(v.film.dir.string());
  for (const auto& [key, value] : manifest.items())
    if (key != "files") j[key] = value;
  j["files"] = v.files;
  j["chain"] = v.chain ? json::Ordered(*v.chain) : json::Ordered(nullptr);
}

FilmView view(manifest::Film film) {
  FilmView v;
  try {
    v.files = manifest::film_files(film);
  } catch (const Error&) {
    // Shown with no rows; the film itself is still listed.
  }
  v.chain = chain::load(film.dir);
  v.film = std::move(film);
  return v;
}

}  // namespace films

void register_films(Dispatcher& d) {
  d.add("list_films", Runs::Async, [](App& app, const Args&) -> Reply {
    const auto library = settings(app).library_dir;
    return blocking([&] {
      auto all = manifest::list_films(library);
      std::vector<json::Ordered> views(all.size());
      parallel::for_each_index(all.size(), [&](std::size_t i) { views[i] = films::view(std::move(all[i])); });
      return json::Ordered(std::move(views));
    });
  });

  d.add("create_film", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto path = args.get<std::string>("path");
    const auto library = settings(app).library_dir;
    return blocking([&] { return json::Ordered(films::view(manifest::create_film(library, path))); });
  });

  d.add("search_library", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto query = args.get<std::string>("query");
    const auto library = settings(app).library_dir;
    return blocking([&] {
      json::Ordered hits = json::Ordered::array();
      for (const auto& hit : manifest::search(library, query, films::kSearchLimit)) hits.push_back(hit);
      return hits;
    });
  });

  d.add("accept_inputs", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto dir = args.get<std::string>("dir");
    const auto name = args.get<std::string>("name");
    blocking([&] { manifest::Film::open(dir).accept(name); });
    return {};
  });
}

}  // namespace varnelle::commands
