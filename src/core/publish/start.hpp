// What the publish commands do: signing in to a site and out again (the
// password in the credential store, the address and e-mail in the settings),
// listing a site's series and genres, and starting a publish job.
// Each call blocks (the site, the credential store, files); thread-safe.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/jobs/job.hpp"
#include "core/publish/client.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/request.hpp"

namespace varnelle::publish {

// Proves the address, e-mail and password against the site, then keeps them:
// the trimmed address and e-mail in the settings first, the password
// (trimmed, as it was proved) in the credential store after, so a sign-in
// that cannot be saved leaves the one before whole. A refused sign-in keeps
// nothing.
void sign_in(App& app, Site site, std::string_view url, std::string_view email, std::string_view password);

// Forgets the site's password and e-mail; its address stays for the next
// sign-in. Nothing is sent to the site.
void sign_out(App& app, Site site);

// The site's series and genres, signed in with the saved password.
std::vector<SiteSeries> site_series(App& app, Site site);
std::vector<Genre> site_genres(App& app, Site site);

// Checks the request and starts its job, or resumes its saved job. A job of
// the same id that is running is answered as saved, and nothing is rebuilt.
// `chosen`: what the user chose for the episodes the job stopped on, as
// nothing on the site told whether it holds them (choose()).
jobs::Job start(App& app, const Settings& request, std::optional<Choice> chosen = std::nullopt);

}  // namespace varnelle::publish
