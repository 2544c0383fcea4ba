// Settings group: the settings record and the price table.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/cost.hpp"

namespace varnelle::commands {

void register_settings(Dispatcher& d) {
  d.add("get_settings", Runs::Sync, [](App& app, const Args&) -> Reply {
    json::Ordered reply = Settings::load(config_dir(app));
    return reply;
  });

  d.add("set_settings", Runs::Sync, [](App& app, const Args& args) -> Reply {
    auto record = args.get<Settings>("settings");
    // Opened before the save, whether or not it succeeds, so a new library
    // folder can be served at once.
    allow_media(app, record.library_dir);
    record.save(config_dir(app));
    return {};
  });

  d.add("price_table", Runs::Sync, [](App&, const Args&) -> Reply {
    json::Ordered rows = json::Ordered::array();
    for (const auto& row : cost::LISTED) rows.push_back(row);
    return rows;
  });
}

}  // namespace varnelle::commands
