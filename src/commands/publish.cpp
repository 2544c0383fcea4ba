// Publish group: signing in to and out of the publishing sites, their series
// and genres, and starting a publish job.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/publish/finder.hpp"
#include "core/publish/job.hpp"
#include "core/publish/start.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;

namespace {

// Turns a vector of records into a JSON array, keeping their order. Each item has to be
// convertible to json::Ordered, and an empty vector gives [] and not null.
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
    // All four arguments are decoded before this point, so a missing password ends the call before
    // any sign-in is tried. The reply is null: success carries no account data back to the page.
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
    // The vector is a temporary that lives until the end of this statement, long enough for list()
    // to copy it into JSON. An Error from the site lookup passes through blocking() unchanged and
    // becomes the answer.
    return list(blocking([&] { return publish::site_series(app, site); }));
  });

  d.add("publish_genres", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto site = args.get<publish::Site>("site");
    return list(blocking([&] { return publish::site_genres(app, site); }));
  });

  d.add("start_publish", Runs::Async, [](App& app, const Args& args) -> Reply {
    // Decoded as a whole before the job starts, so one bad field refuses the request under the key
    // `settings` and publish::start() is not called.
    const auto request = args.get<publish::Settings>("settings");
    // What the user chose for episodes the job stopped on; absent: nothing.
    const auto settle = args.optional<publish::Choice>("settle");
    json::Ordered reply = blocking([&] { return publish::start(app, request, settle); });
    return reply;
  });

  d.add("publish_found", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto stem = args.get<std::string>("stem");
    // Needs no App: the answer depends on the folder and stem passed in, not on the settings or
    // the running jobs.
    return json::Ordered(blocking([&] { return publish::found(dir, stem); }));
  });

  d.add("publish_tint", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto poster = args.get<fs::path>("poster");
    return json::Ordered(blocking([&] { return publish::tint(poster); }));
  });
}

}  // namespace varnelle::commands
