/*
 * Talks to a publishing site's admin interface over HTTP and turns its JSON replies into records,
 * or its failures into errors a user can read. login() trades the e-mail and password for a
 * session token, and the Client it returns puts that token into the requests req() builds. A call
 * then goes through exchange(), which turns transport failures into reach(), and judged(), which
 * turns unaccepted statuses into refused() and parses the rest. Callers tell failures apart by the
 * text of the error, so the wording in reach() and refused() is part of the control flow.
 */
#include "core/publish/client.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.hpp"
#include "base/utf8.hpp"

namespace varnelle::publish {

namespace {

// The list under `key` of a site's reply, each element read as T.
template <class T>
std::vector<T> list_of(const Answer& answer, std::string_view key) {
  json::Document doc{json::Value(answer.json)};
  return doc.reader().get<std::vector<T>>(key);
}

// The answer `reply` is, judged as Client::send() says.
Answer judged(const http::Response& reply, Conflict conflict, const NothingMade& nothing_made) {
  // With Conflict::Answer a 409 skips this branch and is parsed like a 200; with Conflict::Refusal
  // it enters it and, being a 4xx, also calls nothing_made.
  if (!reply.ok() && (reply.status != 409 || conflict == Conflict::Refusal)) {
    // A refusal before the work: the site made nothing. A 5xx tells nothing
    // of the work, whoever sent it: the site, or a gateway that gave up on it.
    if (reply.status >= 400 && reply.status < 500 && nothing_made) nothing_made();
    throw refused(reply.status, reply.body);
  }
  // The json starts as null and stays null when the parse throws, so an accepted status with an
  // unreadable body still returns an Answer.
  Answer answer{reply.status, nullptr};
  try {
    answer.json = json::parse(reply.body);
  } catch (const Error&) {
    // Not JSON, or empty: the caller reads what it needs from null.
  }
  return answer;
}

}  // namespace

void read_record(const json::Reader& r, SiteSeries& s) {
  r.expect_object("struct SiteSeries");
  s.id = r.get<std::int64_t>("id");
  s.title = r.get<std::string>("title");
  s.title_km = r.get_unless_absent<std::string>("title_km", "");
  s.slug = r.get<std::string>("slug");
  s.published = r.get<std::int64_t>("published");
  s.episodes = r.get<std::uint32_t>("episodes");
  s.last_season = r.get<std::uint32_t>("last_season");
}

// Writes the same keys read_record() reads, so a stored record reads back; title_km is written
// even when empty.
void to_json(json::Ordered& j, const SiteSeries& s) {
  j = json::Ordered{{"id", s.id},         {"title", s.title},       {"title_km", s.title_km},
                    {"slug", s.slug},     {"published", s.published}, {"episodes", s.episodes},
                    {"last_season", s.last_season}};
}

void read_record(const json::Reader& r, SiteEpisode& e) {
  r.expect_object("struct SiteEpisode");
  e.number = r.get<std::uint32_t>("number");
  e.title = r.get<std::string>("title");
  e.video = r.get<std::string>("video");
}

void read_record(const json::Reader& r, Genre& g) {
  r.expect_object("struct Genre");
  g.id = r.get<std::int64_t>("id");
  g.name = r.get<std::string>("name");
  g.name_km = r.get_unless_absent<std::string>("name_km", "");
}

void to_json(json::Ordered& j, const Genre& g) {
  j = json::Ordered{{"id", g.id}, {"name", g.name}, {"name_km", g.name_km}};
}

http::Limits site_limits() {
  http::Limits limits = kSiteLimits;
  // Only the stall limit can be overridden; the connect limit stays as copied. The fallback is the
  // constant's 60 s cast to 60000 ms.
  limits.stall = env_millis("VARNELLE_SITE_STALL_MS", std::chrono::duration_cast<std::chrono::milliseconds>(*kSiteLimits.stall));
  return limits;
}

std::chrono::milliseconds site_settle() { return env_millis("VARNELLE_SITE_SETTLE_MS", kSiteSettle); }

Error reach(std::string_view detail) {
  return Error::message(fmt::format("Could not reach the site: {}. Check the connection, then resume.", detail));
}

Error refused(long status, std::string_view body) {
  // Tested before the body is read, so a 404 is told as a failed sign-in even when the body
  // carries an error text. Calls for which a 404 means something else, login() and episodes(),
  // check for it before they get here.
  if (status == 404) return Error::message("The site did not accept the sign-in. Sign in again in Settings.");
  try {
    const json::Value reply = json::parse(body);
    if (reply.is_object()) {
      // An "error" that is missing or not a string falls through to the status wording below.
      const auto error = reply.find("error");
      if (error != reply.end() && error->is_string())
        return Error::message("The site said: " + error->get<std::string>());
    }
  } catch (const Error&) {
    // Not JSON: the status speaks for itself.
  }
  // is_transient() looks for "answered 5" and series() for "answered 405" in this sentence, so a
  // change of its wording has to be made in both.
  return Error::message(fmt::format("The site answered {}.", engines::status_words(status)));
}

// Works on the text alone: the first test matches reach(), the second the status wording of
// refused(), and the third a phrase from the site's own error text passed on by refused().
bool is_transient(const Error& error) {
  const std::string& text = error.text();
  return text.starts_with("Could not reach") || text.find("answered 5") != std::string::npos ||
         text.find("already being") != std::string::npos;
}

Client Client::login(std::string_view address, std::string_view email, std::string_view password,
                     std::stop_token stop, const http::Limits& limits) {
  std::string base = base_url(address);
  if (!accepts_address(base)) throw Error::message("The site address must start with https://.");
  // Created here and handed to the Client at the end, so later calls use the session that signed
  // in.
  auto http = std::make_shared<http::Session>();
  json::Value body = json::Value::object();
  body["email"] = std::string(utf8::trim(email));
  body["password"] = std::string(password);
  http::Request request(http::Method::Post, base + "/api/admin/login", {},
                        http::Body::bytes(json::compact(body), "application/json"));
  request.limits = limits;
  http::Response reply;
  try {
    reply = http->send(request, std::move(stop));
  } catch (const http::Failure& failure) {
    throw reach(failure.what());
  }
  // Judged here and not by judged(): a 409 is no sign-in, and a 404 means the call itself is
  // absent.
  if (!reply.ok()) {
    if (reply.status == 404)
      throw Error::message("This site has no desktop sign-in (/api/admin/login). Update the site, then try again.");
    throw refused(reply.status, reply.body);
  }
  const json::Value answer = json::parse(reply.body);
  // For a reply that is not an object, token is set to end(), so the next test rejects it without
  // a lookup. That test must check is_string() before get_ref(), which throws on another type.
  const auto token = answer.is_object() ? answer.find("token") : answer.end();
  if (token == answer.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    throw Error::message("The site signed in but sent no session.");
  return Client(std::move(base), token->get<std::string>(), std::move(http), limits);
}

Client Client::saved(keys::KeyStore& keys, Site site, std::string_view address, std::string_view email,
                     std::stop_token stop, const http::Limits& limits) {
  const std::optional<std::string> password = keys.get(key_id(site));
  if (!password)
    throw Error::message(fmt::format("No {} password is saved. Sign in in Settings first.", site_name(site)));
  return login(address, email, *password, std::move(stop), limits);
}

http::Request Client::req(http::Method method, std::string_view path) const {
  http::Request request(method, base_ + std::string(path), {{"cookie", "rb_session=" + token_}, {"origin", base_}});
  request.limits = limits_;
  return request;
}

// nothing_made runs before the throw, and only when the failure says the request was not sent;
// after a lost reply the outcome is unknown and the callback stays silent.
http::Response Client::exchange(const http::Request& request, std::stop_token stop,
                                const NothingMade& nothing_made) const {
  try {
    return http_->send(request, std::move(stop));
  } catch (const http::Failure& failure) {
    // A request that surely never reached the site made nothing there.
    if (!failure.sent() && nothing_made) nothing_made();
    throw reach(failure.what());
  }
}

// nothing_made is passed to both steps but runs at most once: when exchange() throws, judged() is
// not reached.
Answer Client::send(const http::Request& request, std::stop_token stop, Conflict conflict,
                    const NothingMade& nothing_made) const {
  return judged(exchange(request, std::move(stop), nothing_made), conflict, nothing_made);
}

Answer Client::post_json(std::string_view path, const json::Value& value, std::stop_token stop,
                         Conflict conflict, const NothingMade& nothing_made) const {
  http::Request request = req(http::Method::Post, path);
  request.headers.emplace_back("content-type", "application/json");
  request.body = http::Body::bytes(json::compact(value), "application/json");
  return send(request, std::move(stop), conflict, nothing_made);
}

std::vector<SiteSeries> Client::series(std::stop_token stop) const {
  Answer answer;
  try {
    answer = send(req(http::Method::Get, "/api/admin/series"), std::move(stop));
  } catch (const Error& e) {
    // The status appears in the text only when the reply had no error string of its own; any other
    // error is passed on unchanged.
    if (e.text().find("answered 405") != std::string::npos)
      throw Error::message("This site cannot list its series yet. Update the site, then try again.");
    throw;
  }
  return list_of<SiteSeries>(answer, "series");
}

std::optional<std::vector<SiteEpisode>> Client::episodes(std::int64_t series_id, std::stop_token stop) const {
  // Uses exchange() and not send(), because send() would turn a 404 into the sign-in error before
  // the status could be looked at.
  const http::Response reply =
      exchange(req(http::Method::Get, fmt::format("/api/admin/series/{}/episodes", series_id)), std::move(stop));
  // A site without the call: nothing there, or nothing for a GET.
  if (reply.status == 404 || reply.status == 405) return std::nullopt;
  return list_of<SiteEpisode>(judged(reply, Conflict::Answer, {}), "episodes");
}

std::vector<Genre> Client::genres(std::stop_token stop) const {
  return list_of<Genre>(send(req(http::Method::Get, "/api/admin/genres"), std::move(stop)), "genres");
}

// The duration goes out in whole seconds: 1320.2 is sent as 1321 and 0.4 as 1. A NaN becomes 1 as
// well, because std::max returns its first argument when the comparison is false.
std::uint32_t Client::add_episode(std::int64_t series_id, const std::string& video, double duration_s,
                                  const std::string& title, std::optional<std::uint32_t> season,
                                  std::stop_token stop, const NothingMade& nothing_made) const {
  json::Value body = json::Value::object();
  // Whole seconds, rounded up, at least one; the site takes a float.
  body["duration"] = std::max(1.0, std::ceil(duration_s));
  // Without a season the key is left out of the body, not sent as null.
  if (season) body["season"] = *season;
  body["series_id"] = series_id;
  body["title"] = title;
  body["video"] = video;
  const Answer answer = post_json("/api/admin/episodes", body, std::move(stop), Conflict::Refusal, nothing_made);
  // The site has accepted the episode by now, so an unusable reply gives 0 instead of an error,
  // which would report as failed something that was made.
  if (!answer.json.is_object()) return 0;
  const auto number = answer.json.find("number");
  if (number == answer.json.end() || !number->is_number_unsigned()) return 0;
  const auto n = number->get<std::uint64_t>();
  // A number above 4294967295 gives 0; a bare cast would wrap 4294967297 to 1, a plausible but
  // false episode number.
  return n <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(n) : 0;
}

}  // namespace varnelle::publish
