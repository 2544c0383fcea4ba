// A signed-in connection to a publishing site's administration interface:
// the sign-in exchange, the request every admin call is made from (the
// session cookie and the origin header), the judging of every reply into the
// user's words, the site's series listing and a series' episodes, adding an
// episode, and the resumable upload (upload.cpp).
// A call that makes something (a series, an episode) hears that nothing
// was made only when the site's answer says so, a status from 400 to 499, or
// when the request surely never reached the site (no connection was made, or
// its head never went out whole). Any other failure leaves the outcome
// unknown: no answer, an answer cut off or stalled, a 5xx of the site or of
// a gateway before it.
// Only the GETs (the listings, the upload's asks) and the upload's chunks
// (which the site takes at the offset it names, so a repeat stores nothing
// twice) may go out on the kept connection; every other call has a
// connection of its own.
// The episode listing is a call a site may lack: a 404 or 405 there says so,
// not that the sign-in was refused.
// Nothing of a Client is written anywhere: its session token lives only in
// the object, and no error text or log line carries it or the password.
// Every request to the site (and to the storage addresses it signs) has a
// connect limit and a stall limit: a site that accepts the connection and
// then says nothing is "Could not reach the site" within the limit.
// A Client serves one thread at a time; copies share one HTTP session.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/engines/cloud.hpp"
#include "core/keys.hpp"
#include "core/publish/site.hpp"
#include "platform/http.hpp"

namespace varnelle::publish {

// One series as a site lists it; read strictly from the site's reply.
struct SiteSeries {
  std::int64_t id = 0;
  std::string title;
  std::string title_km;  // empty when the site omits it
  std::string slug;
  std::int64_t published = 0;  // 0: a draft
  std::uint32_t episodes = 0;
  std::uint32_t last_season = 0;  // 0: no seasons
  bool operator==(const SiteSeries&) const = default;
};

// One episode of a series as the site lists it: the number the site gave
// it, and the title and stored video it was added with.
struct SiteEpisode {
  std::uint32_t number = 0;
  std::string title;
  std::string video;
  bool operator==(const SiteEpisode&) const = default;
};

// One genre a site offers.
struct Genre {
  std::int64_t id = 0;
  std::string name;
  std::string name_km;  // empty when the site omits it
  bool operator==(const Genre&) const = default;
};

void read_record(const json::Reader& r, SiteSeries& out);
void to_json(json::Ordered& j, const SiteSeries& s);
void read_record(const json::Reader& r, SiteEpisode& out);
void read_record(const json::Reader& r, Genre& out);
void to_json(json::Ordered& j, const Genre& g);

// A reply the site accepted (a status from 200 to 299, or 409), with its body
// read as JSON (null when it is not JSON).
struct Answer {
  long status = 0;
  json::Value json;
};

// The upload's progress: the fraction of the file the site holds, 0 to 1.
using Progress = std::function<void(float)>;

// A site's limits: a connection within 15 s, and no more than 60 s without a
// byte either way, which a slow line still keeps to.
inline const http::Limits kSiteLimits{std::chrono::seconds(15), std::chrono::seconds(60)};
// kSiteLimits, with the stall limit VARNELLE_SITE_STALL_MS gives when set,
// so a test of a site that goes silent need not wait a minute.
http::Limits site_limits();

// How long a site may still be at work on a call whose answer was lost: a
// gateway that gave up on the site, or a dropped line, leaves the site going
// on. Longer than a gateway's own timeout (a minute or so), so "not there
// yet" is read as "not made" only once this has passed.
inline constexpr std::chrono::minutes kSiteSettle{5};
// kSiteSettle, or what VARNELLE_SITE_SETTLE_MS gives when set, so a test of
// a lost answer need not wait minutes.
std::chrono::milliseconds site_settle();

// Called when a call that makes something surely made nothing: the site's
// answer says so (a status from 400 to 499), or the request never reached
// the site; before the failure is thrown.
using NothingMade = std::function<void()>;

// What a reply of 409 (a conflict) is to the caller.
enum class Conflict {
  Answer,   // an answer like a success, whose JSON is read (the upload's offsets)
  Refusal,  // a refusal like any other status: for a call that makes something
};

class Client {
 public:
  // Signs in with the site's administrator e-mail (sent trimmed) and password
  // (sent as given). Refuses an address accepts_address() refuses before
  // anything is sent. Throws the site's refusal in the user's words.
  static Client login(std::string_view address, std::string_view email, std::string_view password,
                      std::stop_token stop = {}, const http::Limits& limits = site_limits());
  // Signs in with the password saved for `site`: "No {} password is saved.
  // Sign in in Settings first." when there is none; a keychain error passes.
  static Client saved(keys::KeyStore& keys, Site site, std::string_view address, std::string_view email,
                      std::stop_token stop = {}, const http::Limits& limits = site_limits());

  // A request to the base address followed by `path` (beginning with "/"),
  // carrying the session cookie and the origin header.
  http::Request req(http::Method method, std::string_view path) const;
  // Sends a request over the client's connection and judges the reply: no
  // reply or a broken-off body is reach(), any status other than 200 to 299
  // (or 409, unless `conflict` makes it a refusal) is refused(), after
  // `nothing_made` when the status is from 400 to 499 or the request surely
  // never reached the site.
  Answer send(const http::Request& request, std::stop_token stop = {}, Conflict conflict = Conflict::Answer,
              const NothingMade& nothing_made = {}) const;
  // POSTs `value` as compact JSON.
  Answer post_json(std::string_view path, const json::Value& value, std::stop_token stop = {},
                   Conflict conflict = Conflict::Answer, const NothingMade& nothing_made = {}) const;

  // The site's series, in its order.
  std::vector<SiteSeries> series(std::stop_token stop = {}) const;
  // The episodes of the series `series_id`, in the site's order
  // (GET /api/admin/series/<id>/episodes); none when the site has no such
  // call (it answers 404 or 405 there). A session the site no longer
  // accepts shows at the next call every site has.
  std::optional<std::vector<SiteEpisode>> episodes(std::int64_t series_id, std::stop_token stop = {}) const;
  // The site's genres, in its order.
  std::vector<Genre> genres(std::stop_token stop = {}) const;
  // Adds an episode to a series; the site's episode number (0 when it sent
  // none). Only a success adds it: a 409 is refused like any other status.
  std::uint32_t add_episode(std::int64_t series_id, const std::string& video, double duration_s,
                            const std::string& title, std::optional<std::uint32_t> season,
                            std::stop_token stop = {}, const NothingMade& nothing_made = {}) const;

  // Sends a file to the site and returns the name the site stored it under.
  // The site says how much of the file it already holds, so an interrupted
  // upload of the same unchanged file sends only the rest. Every byte comes
  // from the file as opened at the start, whatever its path names later.
  // Every request and every wait between retries ends at once when `stop`
  // fires.
  std::string upload(std::string_view kind, const std::filesystem::path& file, const Progress& progress,
                     std::stop_token stop = {}, const engines::Sleeper& sleep = engines::real_sleeper()) const;

  const std::string& base() const { return base_; }

 private:
  Client(std::string base, std::string token, std::shared_ptr<http::Session> http, const http::Limits& limits)
      : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)), limits_(limits) {}

  // The reply to `request`, reach() when none came whole, after
  // `nothing_made` when the request surely never reached the site.
  http::Response exchange(const http::Request& request, std::stop_token stop,
                          const NothingMade& nothing_made = {}) const;

  // The two ways, each reading the file through `fd`, which upload() opened.
  std::string in_chunks(const std::string& address, int fd, std::uint64_t size, std::uint64_t offset,
                        const Progress& progress, std::stop_token stop, const engines::Sleeper& sleep) const;
  std::string to_storage(int fd, std::uint64_t size, const Progress& progress, std::stop_token stop,
                         const engines::Sleeper& sleep) const;

  std::string base_;
  std::string token_;
  std::shared_ptr<http::Session> http_;
  http::Limits limits_;
};

// "Could not reach the site: {}. Check the connection, then resume."
Error reach(std::string_view detail);
// The words for a reply the site did not accept.
Error refused(long status, std::string_view body);
// Whether a failed call may be tried again: the site was not reached, it
// answered 5xx without words of its own, or it is still busy with the thing.
bool is_transient(const Error& error);

// The upload id of a file: 32 hex digits from its path, size and
// modification time, so the site knows an upload it already began. The time
// counts to the nanosecond where the file system keeps it: a file written
// again within the same second at the same size is another upload. An
// earlier version counted whole seconds (`modified_ns` 0 gives that id), and
// an upload that finds nothing under a file's id asks under that one too.
std::string upload_id(const std::filesystem::path& file, std::uint64_t size, std::uint64_t modified_s,
                      std::uint32_t modified_ns = 0);

}  // namespace varnelle::publish
