// Settings group: the settings record and the price table.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/cost.hpp"

namespace varnelle::commands {

void register_settings(Dispatcher& d) {
  d.add("get_settings", Runs::Sync, [](App& app, const Args&) -> Reply {
    return json::Ordered(settings(app));
  });

  d.add("set_settings", Runs::Sync, [](App& app, const Args& args) -> Reply {
    // The whole record must decode before anything is saved, so a malformed one leaves the stored
    // settings as they were.
    const auto record = args.get<Settings>("settings");
    save_settings(app, record);
    return {};
  });

  d.add("price_table", Runs::Sync, [](App&, const Args&) -> Reply {
    // Keeps the order of cost::LISTED, one row for each entry; the table takes no arguments and
    // reads no settings.
    json::Ordered rows = json::Ordered::array();
    for (const auto& row : cost::LISTED) rows.push_back(row);
    return rows;
  });
}

}  // namespace varnelle::commands
