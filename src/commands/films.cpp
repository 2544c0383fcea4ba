// Films group: list_films, create_film, search_library, accept_inputs.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/chain/film_view.hpp"
#include "core/library/library.hpp"
#include "core/library/search.hpp"

namespace varnelle::commands {

void register_films(Dispatcher& d) {
  d.add("list_films", Runs::Async, [](App& app, const Args&) -> Reply {
    const auto library = settings(app).library_dir;
    // The list arrives as finished JSON text, which run_body() moves into the answer as it stands,
    // without building or writing a JSON value again.
    return JsonText{blocking([&] { return chain::views_json(library); })};
  });

  d.add("create_film", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto path = args.get<std::string>("path");
    const auto library = settings(app).library_dir;
    // Creates the film and builds its view in one piece of work, so the page gets the new film in
    // the same answer and a failure in either step becomes the command's error.
    return json::Ordered(blocking([&] { return chain::view(manifest::create_film(library, path)); }));
  });

  d.add("search_library", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto query = args.get<std::string>("query");
    const auto library = settings(app).library_dir;
    // Starts as an array so that a search without hits answers [] and not null. The search itself
    // is capped by kSearchLimit.
    json::Ordered hits = json::Ordered::array();
    for (const auto& hit : blocking([&] { return manifest::search(library, query, manifest::kSearchLimit); }))
      hits.push_back(hit);
    return hits;
  });

  d.add("accept_inputs", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto dir = args.get<std::string>("dir");
    const auto name = args.get<std::string>("name");
    blocking([&] { manifest::Film::open(dir).accept(name); });
    return {};
  });
}

}  // namespace varnelle::commands
