// Settings group: saving, deleting, listing and testing the keys.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/engines/accounts/check.hpp"
#include "core/keys.hpp"

namespace varnelle::commands {

void register_keys(Dispatcher& d) {
  d.add("set_key", Runs::Async, [](App& app, const Args& args) -> Reply {
    // Arguments are decoded in this order, so a bad id is reported before a missing key, and
    // nothing is stored unless both decode.
    auto id = args.get<keys::KeyId>("id");
    auto key = args.get<std::string>("key");
    blocking([&] { app.keys.set(id, key); });
    return {};
  });

  d.add("delete_key", Runs::Async, [](App& app, const Args& args) -> Reply {
    auto id = args.get<keys::KeyId>("id");
    blocking([&] { app.keys.remove(id); });
    return {};
  });

  d.add("key_statuses", Runs::Async, [](App& app, const Args&) -> Reply {
    const auto set = blocking([&] { return keys::statuses(app.keys); });
    // Starts as an object so that an empty set of statuses answers {} and not null; each pair
    // becomes one member, name to status.
    json::Ordered reply = json::Ordered::object();
    for (const auto& [name, is_set] : set) reply[name] = is_set;
    return reply;
  });

  d.add("check_key", Runs::Async, [](App& app, const Args& args) -> Reply {
    auto id = args.get<keys::KeyId>("id");
    // Called without blocking(), so a failure that is not an Error reaches run_body() as thrown
    // and gets no "task N failed abnormally" text.
    return json::Ordered(accounts::check_key(app, id));
  });
}

}  // namespace varnelle::commands
