// Poster group: pricing, drawing and saving the Poster screen's pictures.
// The rules live in core/publish/poster.
#include "commands/poster.hpp"

#include "commands/helpers.hpp"
#include "core/publish/poster.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;
using openai_image::Kind;
using openai_image::Quality;

// Fills the request key by key, so the first argument that fails to decode ends the call before
// poster::draw() is reached. An absent or null confirmedUsd leaves the field empty, which is
// passed on as no confirmed price.
Reply poster_draw(App& app, const Args& args, const std::string& base) {
  poster::Request request;
  request.image = args.get<fs::path>("image");
  request.kind = args.get<Kind>("kind");
  request.quality = args.get<Quality>("quality");
  request.title = args.get<std::string>("title");
  request.confirmed_usd = args.optional<double>("confirmedUsd");
  return json::Ordered(blocking([&] { return poster::draw(app, request, base); }));
}

void register_poster(Dispatcher& d) {
  d.add("poster_quote", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto quality = args.get<Quality>("quality");
    const auto pictures = args.get<std::uint32_t>("pictures");
    // Priced from the settings as they are at this moment, for the given quality and number of
    // pictures; nothing is drawn here.
    return cost::estimate_json(poster::quote(varnelle::settings(app), quality, pictures));
  });

  d.add("poster_draw", Runs::Async,
        [](App& app, const Args& args) -> Reply { return poster_draw(app, args, openai_image::kBase); });

  d.add("poster_save", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    const auto png = args.get<std::vector<std::uint8_t>>("png");
    // The drawing this picture was made from, once it is saved: asking again draws anew.
    const auto drawn = args.optional<poster::Request>("drawn");
    // The order matters: if the save throws, spend() is not reached and the drawing stays unspent.
    // The view borrows the bytes of `png`, which is sound because blocking() runs the work before
    // it returns. Without `drawn` the picture is just saved.
    blocking([&] {
      poster::save(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
      if (drawn) poster::spend(app, *drawn);
    });
    return json::Ordered(json::path_text(path));
  });
}

}  // namespace varnelle::commands
