// Publish group: signing in to and out of the publishing sites, their series
// and genres, and starting a publish job.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/publish/job.hpp"
#include "core/publish/start.hpp"

namespace varnelle::commands {

namespace {

template <class T>
json::Ordered list(const std::vector<T>& items) {
  json::Ordered reply = json::Ordered::array();
  for (const T& item : items) reply.push_back(item);
  return reply;
}

}  // namespace

void register_publish(Dispatcher& d) {
  d.add("sorella_sign_in", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto site = args.get<publish::Site>("site");
    const auto url = args.get<std::string>("url");
    const auto email = args.get<std::string>("email");
    const auto password = args.get<std::string>("password");
    blocking([&] { publish::sign_in(app, site, url, email, password); });
    return {};
  });

  d.add("sorella_sign_out", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto site = args.get<publish::Site>("site");
    blocking([&] { publish::sign_out(app, site); });
    return {};
  });

  d.add("publish_series", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto site = args.get<publish::Site>("site");
    return list(blocking([&] { return publish::site_series(app, site); }));
  });

  d.add("publish_genres", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto site = args.get<publish::Site>("site");
    return list(blocking([&] { return publish::site_genres(app, site); }));
  });

  d.add("start_publish", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto request = args.get<publish::Settings>("settings");
    json::Ordered reply = blocking([&] { return publish::start(app, request); });
    return reply;
  });
}

}  // namespace varnelle::commands
