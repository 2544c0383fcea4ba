#include "core/publish/start.hpp"

#include "base/utf8.hpp"
#include "core/jobs/task.hpp"
#include "core/publish/job.hpp"
#include "core/settings.hpp"

namespace varnelle::publish {

namespace {

Client signed_in(App& app, Site site) {
  varnelle::Settings settings = varnelle::settings(app);
  return Client::saved(app.keys, site, address_of(settings, site), email_of(settings, site));
}

}  // namespace

void sign_in(App& app, Site site, std::string_view url, std::string_view email, std::string_view password) {
  // Proved as it is stored: the store keeps passwords trimmed.
  const std::string_view trimmed = utf8::trim(password);
  if (trimmed.empty()) throw Error::message("The key is empty.");
  Client::login(url, email, trimmed);
  const auto config = config_dir(app);
  const varnelle::Settings was = varnelle::Settings::load(config);
  varnelle::Settings settings = was;
  address_of(settings, site) = base_url(url);
  email_of(settings, site) = std::string(utf8::trim(email));
  // The settings first, the password second: a settings file the disk
  // refuses leaves the sign-in as it was, never the new password under the
  // old account's address and e-mail. A password the keychain refuses puts
  // the settings back.
  settings.save(config);
  try {
    app.keys.set(key_id(site), trimmed);
  } catch (const Error&) {
    try {
      was.save(config);
    } catch (const Error&) {
      // The keychain's refusal is what to tell.
    }
    throw;
  }
}

void sign_out(App& app, Site site) {
  const auto config = config_dir(app);
  varnelle::Settings settings = varnelle::Settings::load(config);
  email_of(settings, site).clear();
  app.keys.remove(key_id(site));
  settings.save(config);
}

std::vector<SiteSeries> site_series(App& app, Site site) { return signed_in(app, site).series(); }

std::vector<Genre> site_genres(App& app, Site site) { return signed_in(app, site).genres(); }

jobs::Job start(App& app, const Settings& request, std::optional<Choice> chosen) {
  check(request);  // a request that fails its checks touches nothing, running or not
  const std::string id = job_for(request);
  return jobs::start(app, request.dir, id, [&] {
    jobs::Job built = job(request, id);
    // Kept while the job is held and before it runs, once its request is accepted.
    if (chosen) choose(request, id, *chosen);
    return built;
  });
}

}  // namespace varnelle::publish
