// The two publishing sites, Sorella and Tavik: their names, where the user's
// settings keep each one's address and e-mail, the key id of each one's
// administrator password, and the rule for a site's base address.
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"

namespace varnelle::publish {

enum class Site { Sorella, Tavik };

// "sorella"; the form in requests, records and replies.
std::string_view site_id(Site site);
// "Sorella"; the form inside messages.
std::string_view site_name(Site site);
// The credential store's id of the site's administrator password.
keys::KeyId key_id(Site site);

// The site's address and e-mail in the user's settings.
std::string& address_of(varnelle::Settings& settings, Site site);
std::string& email_of(varnelle::Settings& settings, Site site);

// Only the two names; anything else fails the reading.
void read_record(const json::Reader& r, Site& out);
void to_json(json::Value& j, Site site);

// The address without white space at either end and without any trailing "/".
std::string base_url(std::string_view address);

// The series' page in the site's administration: "<base address>/admin/series/<id>".
std::string admin_address(std::string_view url, std::int64_t series_id);

// Whether the studio may sign in at this base address: any https address, and
// plain http only on this computer (host exactly "localhost" or "127.0.0.1",
// then the end, ":" and a port, or "/"), so a password never crosses a
// network in the clear.
bool accepts_address(std::string_view base);

}  // namespace varnelle::publish
