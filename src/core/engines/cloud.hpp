// One worded request for every cloud service, and the setup every cloud
// engine shares.
// - Setup: where an engine sends (its public base address, which a service's
//   VARNELLE_*_URL variable overrides where it has one, a placeholder key
//   then being sent), where its key comes from (asked only once a run needs
//   it) and how it waits between polls and retries (injectable, so tests do
//   not wait for real).
// - send(): one request; a 2xx reply comes back, every other outcome is a
//   message in the service's own words (a small table per service). No text
//   carries the request's address: an upload address a service hands out is
//   as good as a credential.
// Thread-safe: no shared state but the addresses tests aim elsewhere.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/keys.hpp"
#include "platform/http.hpp"

namespace varnelle::engines {

// ---- setup -------------------------------------------------------------------

// Waits the given time; throws Error::paused() as soon as the token fires.
using Sleeper = std::function<void(std::chrono::milliseconds, std::stop_token)>;

// The real, pausable sleep.
Sleeper real_sleeper();

// Where a key comes from: the saved key, or what a test hands in. Throws the
// service's no-key message when there is none.
using KeySource = std::function<std::string()>;

// A service's address for the whole process: the public one, unless a test
// aimed it at a fake service. Thread-safe: guarded by its own mutex.
class TestableAddress {
 public:
  explicit TestableAddress(std::string public_address) : public_(std::move(public_address)) {}
  std::string get() const;
  // For tests only; none: back to the public address.
  void aim_for_tests(std::optional<std::string> address);

 private:
  const std::string public_;
  mutable std::mutex mutex_;
  std::optional<std::string> test_;
};

// What every cloud engine is built from. An empty `key` is the service's
// saved key.
struct Setup {
  std::string base;  // no trailing "/"
  KeySource key = {};
  Sleeper sleep = real_sleeper();
};

// Where one run sends and with which key.
struct Endpoint {
  std::string base;  // no trailing "/"
  std::string key;
};

// The limits on a call the user waits for outside a job, where no pause can
// end a wait: a connection within 15 s, and at most 2 minutes without a byte
// either way, which leaves a model time to think before it answers.
inline const http::Limits kAnswerLimits{std::chrono::seconds(15), std::chrono::minutes(2)};

// Sent instead of the saved key where an environment variable moved the
// address, so tests never need a real key.
inline constexpr const char* kPlaceholderKey = "qzmv";

// The override named by `variable` when it is set to valid UTF-8 text, with
// every trailing "/" removed.
std::optional<std::string> base_override(const char* variable);

// The override of `variable` with the placeholder key (`key` not asked);
// else `public_base` with `key()`.
Endpoint endpoint_for(const char* variable, const std::string& public_base, const KeySource& key);

// The saved key of `id`; Error::message `missing` when none is saved. A
// keychain error passes unchanged.
std::string saved_key(keys::KeyStore& keys, keys::KeyId id, const char* missing);

// ---- the worded request ----------------------------------------------------

// One row of a service's refusals: the statuses it covers and its message,
// in which "{}" stands for the reason. A row with `holds` applies only to a
// reason that `holds` accepts.
struct Refusal {
  std::vector<long> statuses;
  std::string text;
  bool (*holds)(std::string_view reason) = nullptr;
};

// How one service's failures read.
//   transport:  "Could not reach {name}: {text}. Check the connection, then resume."
//   cut off:    "The reply from {name} was cut off: {text}. Resume to try again."
//   refusals:   the first row that covers the status, else
//               "{name} answered {status_words} ({reason}). Resume to try again."
struct Service {
  std::string name;
  std::vector<Refusal> refusals;
  // The short reason of an error body.
  std::string (*reason)(std::string_view body);
  // Read an error body in the charset its reply names (else as UTF-8).
  bool named_charset = false;
  // Whether an error body is the service's own error answer, in its own
  // form, and not a page that something between (a gateway, a proxy) sent
  // in its place. None: no body is taken for the service's own.
  bool (*own)(std::string_view body) = nullptr;
};

// What one request came to: its response, or why none came whole (the
// transport's text without the request's address, and whether a reply had
// begun before it broke off). Error::paused() passes unchanged.
struct Exchange {
  std::optional<http::Response> response;
  std::string failure;
  bool cut_off = false;
  bool sent = true;  // false: the request surely never reached the service
};
Exchange exchange(const http::Request& request, std::stop_token stop);

// Sends one request; a 2xx response is returned, anything else is a
// message worded by `service`. Error::paused() passes unchanged.
http::Response send(const Service& service, const http::Request& request, std::stop_token stop);
// What send() makes of an exchange already made: its 2xx response, or its
// failure in `service`'s words.
http::Response answer(const Service& service, Exchange sent);

// Whether `sent` settles what its request made at `service`: a 2xx, a
// refusal (any 4xx, which says nothing was made), a 5xx that is the
// service's own error answer (Service::own), or a request that never reached
// it (no connection). Without such an answer (no reply once it was sent, one
// cut off, a stall, a gateway's 5xx page in its place) the service may have
// done the work all the same: its outcome is unknown.
bool settled(const Service& service, const Exchange& sent);

// Whether `text` is what answer() makes of `service`'s refusal, an answer
// that says nothing was made (a 4xx): the words of one of its rows whose
// statuses are all 4xx, or its plain words for a 4xx status. A row that
// covers a 5xx, or words of another service, are not.
bool refusal_words(const Service& service, std::string_view text);

// Why `sent`, a request the service may have carried out, brought back no
// answer of the service's own, as a loss is told (paid::lost_words): "its
// answer never came (<the transport's text>)", "its answer was cut off on
// the way (<text>)" or "its answer never came: <status words> came in its
// place".
std::string why_lost(const Exchange& sent);

// The transport's text with the request's address taken out (and its scheme
// and host part, in case the text quotes only that).
std::string transport_text(const http::Failure& failure, const std::string& url);

// "503 Service Unavailable"; "599 <unknown status code>" for a number without
// a standard reason phrase.
std::string status_words(long status);

// The first `count` characters (not bytes) of `text`.
std::string first_chars(std::string_view text, std::size_t count);

// The text of an error body at the first of `paths` (each a chain of object
// members, such as {"error", "message"}) that leads to a string in the body's
// JSON; none when none does, or the body is not JSON.
std::optional<std::string> said_at(std::string_view body,
                                   std::initializer_list<std::initializer_list<const char*>> paths);
// The reason in an error body: said_at(), else the first `fallback`
// characters of the body.
std::string reason_at(std::string_view body, std::initializer_list<std::initializer_list<const char*>> paths,
                      std::size_t fallback = 200);

}  // namespace varnelle::engines
