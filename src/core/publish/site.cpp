/*
 * Ties each publishing site to its names, password key and settings fields, and normalizes and
 * judges site addresses. The lookups treat whatever is not Sorella as Tavik, so another site would
 * need its own case in each of them and in read_record(), which accepts exactly the ids that
 * site_id() gives.
 */
#include "core/publish/site.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace varnelle::publish {

std::string_view site_id(Site site) { return site == Site::Sorella ? "sorella" : "tavik"; }

std::string_view site_name(Site site) { return site == Site::Sorella ? "Sorella" : "Tavik"; }

keys::KeyId key_id(Site site) { return site == Site::Sorella ? keys::KeyId::Sorella : keys::KeyId::Tavik; }

// Refers into the caller's `settings`: assigning through it changes that object alone, and saving
// is left to the caller.
std::string& address_of(varnelle::Settings& settings, Site site) {
  return site == Site::Sorella ? settings.sorella_url : settings.tavik_url;
}

std::string& email_of(varnelle::Settings& settings, Site site) {
  return site == Site::Sorella ? settings.sorella_email : settings.tavik_email;
}

void read_record(const json::Reader& r, Site& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& text = r.value().get_ref<const std::string&>();
  if (text == "sorella")
    out = Site::Sorella;
  else if (text == "tavik")
    out = Site::Tavik;
  else
    r.fail(fmt::format("unknown variant `{}`, expected `sorella` or `tavik`", text));
}

void to_json(json::Value& j, Site site) { j = std::string(site_id(site)); }

std::string base_url(std::string_view address) {
  // White space goes first, since it would hide a trailing slash: "host// " becomes "host".
  std::string_view base = utf8::trim(address);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string admin_address(std::string_view url, std::int64_t series_id) {
  return fmt::format("{}/admin/series/{}", base_url(url), series_id);
}

bool accepts_address(std::string_view base) {
  if (base.starts_with("https://")) return true;
  for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
    if (!base.starts_with(host)) continue;
    std::string_view rest = base.substr(host.size());
    if (rest.starts_with(':')) {
      // Counting starts past the colon, so 1 means that no digit followed. For ":8080/x" it ends
      // at 5 and leaves "/x", which passes.
      std::size_t digits = 1;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      if (digits == 1) return false;
      rest.remove_prefix(digits);
    }
    // Refuses a longer host name that merely begins with "localhost".
    return rest.empty() || rest.front() == '/';
  }
  return false;
}

}  // namespace varnelle::publish
