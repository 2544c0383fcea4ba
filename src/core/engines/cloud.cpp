/*
 * Carries a cloud call from its address and key to a reply or a message for the user. exchange()
 * sends and turns a transport failure into data; answer() gives back a 2xx reply or throws in the
 * words of the service's table. settled() and why_lost() read the same Exchange to tell whether an
 * outcome is known and, if not, why. refusal_words() goes the other way, from a message back to
 * whether a 4xx made it, so its wording must match that of answer().
 */
#include "core/engines/cloud.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <algorithm>
#include <cstdlib>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_lenient.hpp"
#include "base/utf8.hpp"
#include "platform/pausable.hpp"

namespace varnelle::engines {

std::string TestableAddress::get() const {
  // The text is copied under the lock, so a later aim_for_tests() cannot change it while the
  // caller reads it.
  const std::lock_guard lock(mutex_);
  return test_.value_or(public_);
}

void TestableAddress::aim_for_tests(std::optional<std::string> address) {
  const std::lock_guard lock(mutex_);
  test_ = std::move(address);
}

namespace {

std::string lower(std::string text) {
  // Only A to Z change, so the result does not depend on the locale and the bytes of UTF-8
  // characters stay as they are.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

void erase_all(std::string& text, std::string_view part) {
  // An empty part is found at every position and erases nothing, so the loop below would never
  // end.
  if (part.empty()) return;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// The body in the charset the reply names (UTF-8 when it names none).
std::string body_text(const http::Response& response) {
  const std::string type = lower(response.header("content-type").value_or(""));
  const auto at = type.find("charset=");
  if (at == std::string::npos) return response.text();
  // For `text/html; charset="ISO-8859-1"; x` this takes `"iso-8859-1"; x`, the next line cuts it
  // to `"iso-8859-1"`, and the one after drops the quotes. A name that ends up empty is treated as
  // UTF-8.
  std::string charset = type.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of("; "));
  if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return response.text();
  icu::UnicodeString decoded(response.body.data(), static_cast<int32_t>(response.body.size()), charset.c_str());
  // A charset ICU cannot convert from leaves the string bogus; the undecoded text is then better
  // than no reason at all.
  if (decoded.isBogus()) return response.text();
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::string_view phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // status_words() takes the empty text as the sign to put its own placeholder beside the
    // number.
    default: return "";
  }
}

// A row without `holds` covers its statuses whatever the reason; with one, the reason must pass
// too.
bool covers(const Refusal& row, long status, std::string_view reason) {
  return std::find(row.statuses.begin(), row.statuses.end(), status) != row.statuses.end() &&
         (!row.holds || row.holds(reason));
}

}  // namespace

Sleeper real_sleeper() { return [](std::chrono::milliseconds d, std::stop_token stop) { pausable::sleep_for(d, stop); }; }

std::optional<std::string> base_override(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !utf8::valid(value)) return std::nullopt;
  // Callers add paths that begin with "/", such as "/voices", so a slash left at the end would be
  // doubled.
  std::string base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Endpoint endpoint_for(const char* variable, const std::string& public_base, const KeySource& key) {
  // `key` is not called on this branch, so an override works with no key saved.
  if (auto base = base_override(variable)) return {*base, kPlaceholderKey};
  return {public_base, key()};
}

std::string saved_key(keys::KeyStore& keys, keys::KeyId id, const char* missing) {
  auto key = keys.get(id);
  if (!key) throw Error::message(missing);
  return std::move(*key);
}

Exchange exchange(const http::Request& request, std::stop_token stop) {
  try {
    // An error status is still a response here; judging it is left to answer() and settled().
    return {http::send(request, stop), {}, false};
  } catch (const http::Failure& failure) {
    return {std::nullopt, transport_text(failure, request.url), failure.kind() == http::Failure::Kind::CutOff,
            failure.sent()};
  }
}

http::Response send(const Service& service, const http::Request& request, std::stop_token stop) {
  return answer(service, exchange(request, stop));
}

http::Response answer(const Service& service, Exchange sent) {
  // Tested before the general case below, which would otherwise report a reply that broke off as a
  // service that could not be reached.
  if (!sent.response && sent.cut_off)
    throw Error::message(
        fmt::format("The reply from {} was cut off: {}. Resume to try again.", service.name, sent.failure));
  if (!sent.response)
    throw Error::message(
        fmt::format("Could not reach {}: {}. Check the connection, then resume.", service.name, sent.failure));
  http::Response& response = *sent.response;
  if (response.ok()) return std::move(response);
  const std::string reason = service.reason(service.named_charset ? body_text(response) : response.text());
  // The first row that covers the reply wins, so a row with `holds` must stand before a general
  // one for the same status. With ElevenLabs' table, a 429 whose reason is "quota" reads
  // "ElevenLabs refused the run (quota). Check your plan's credit, then resume."
  for (const Refusal& row : service.refusals)
    if (covers(row, response.status, reason)) throw Error::message(fmt::format(fmt::runtime(row.text), reason));
  throw Error::message(fmt::format("{} answered {} ({}). Resume to try again.", service.name,
                                   status_words(response.status), reason));
}

bool settled(const Service& service, const Exchange& sent) {
  // With no response, the outcome is known only if the request never left.
  if (!sent.response) return !sent.sent;
  const http::Response& response = *sent.response;
  if (response.status < 500) return true;
  // A 5xx may come from a gateway while the service worked on, so the body must be the service's
  // own. For ElevenLabs, a 500 with a text in `detail` settles the call and a 502 with an HTML
  // page does not. A service without `own` never settles a 5xx.
  return service.own && service.own(service.named_charset ? body_text(response) : response.text());
}

namespace {

// Whether `text` reads as `pattern` with each "{}" standing for any text.
bool fills(std::string_view pattern, std::string_view text) {
  // Holds the fixed text around the holes: "A ({}). B" gives "A (" and "). B". Empty pieces are
  // kept, so one piece means the pattern has no hole.
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t hole = pattern.find("{}", at);
    pieces.push_back(pattern.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
    if (hole == std::string_view::npos) break;
    at = hole + 2;
  }
  if (pieces.size() == 1) return text == pieces.front();
  // The size test keeps the first and last pieces from sharing characters: "abc" starts and ends
  // like "ab{}bc", yet its 3 characters cannot hold the 4 of the pieces.
  if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back()) ||
      text.size() < pieces.front().size() + pieces.back().size())
    return false;
  std::size_t at = pieces.front().size();
  const std::size_t end = text.size() - pieces.back().size();
  // Taking the earliest place for each middle piece leaves the most room for the next, so no other
  // place needs trying. The search stops at `end` to stay clear of the last piece.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = text.substr(0, end).find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return at <= end;
}

bool refusals_only(const Refusal& row) {
  // all_of is true for an empty list, hence the first test. A row that mixes 4xx and 5xx does not
  // count, since its words cannot tell which status came.
  return !row.statuses.empty() &&
         std::all_of(row.statuses.begin(), row.statuses.end(), [](long s) { return s >= 400 && s < 500; });
}

}  // namespace

// Has only the text to go by, so it tries every wording answer() can give a 4xx. In the plain
// words "{{}}" leaves fmt as "{}", the hole for the reason: a 404 gives "ElevenLabs answered 404
// Not Found ({}). Resume to try again."
bool refusal_words(const Service& service, std::string_view text) {
  for (const Refusal& row : service.refusals)
    if (refusals_only(row) && fills(row.text, text)) return true;
  // The plain words, for a 4xx that no row covers.
  for (long status = 400; status < 500; ++status)
    if (fills(fmt::format("{} answered {} ({{}}). Resume to try again.", service.name, status_words(status)), text))
      return true;
  return false;
}

std::string why_lost(const Exchange& sent) {
  // Fits an exchange that settled() turned down, where a response is one that cannot be taken as
  // the service's own.
  if (sent.response) return fmt::format("its answer never came: {} came in its place", status_words(sent.response->status));
  if (sent.cut_off) return fmt::format("its answer was cut off on the way ({})", sent.failure);
  return fmt::format("its answer never came ({})", sent.failure);
}

std::string transport_text(const http::Failure& failure, const std::string& url) {
  std::string text = failure.what();
  // The whole address goes first: with the host cut out before it, this search would no longer
  // match and the path and query would stay in the message.
  erase_all(text, url);
  const auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    // The 3 skips "://", so the slash found is the one that starts the path. With no path, the
    // part erased is the whole address.
    const auto path = url.find('/', scheme + 3);
    erase_all(text, std::string_view(url).substr(0, path));
  }
  return text;
}

std::string status_words(long status) {
  const auto words = phrase(status);
  return fmt::format("{} {}", status, words.empty() ? "<unknown status code>" : words);
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t cut = 0;
  // `cut` moves a whole character at a time, so the text is never split inside a UTF-8 sequence; a
  // shorter text comes back whole.
  for (std::size_t n = 0; n < count && cut < text.size(); ++n) utf8::next(text, cut);
  return std::string(text.substr(0, cut));
}

std::optional<std::string> said_at(std::string_view body,
                                   std::initializer_list<std::initializer_list<const char*>> paths) {
  // Not JSON reads as null, where no path leads.
  const json::Value value = json::parse_or_null(body);
  // The first path that ends at a text wins. With the paths detail.message and detail,
  // {"detail":{"message":"bad key"}} is answered by the first; in {"detail":"bad key"} the first
  // stops at a text that is no object, and the second answers.
  for (const auto& path : paths) {
    const json::Value* at = &value;
    for (const char* key : path) {
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      const auto it = at->find(key);
      at = it == at->end() ? nullptr : &*it;
      // Leaves before the next key would be looked up through a null pointer.
      if (!at) break;
    }
    if (at && at->is_string()) return at->get<std::string>();
  }
  return std::nullopt;
}

std::string reason_at(std::string_view body, std::initializer_list<std::initializer_list<const char*>> paths,
                      std::size_t fallback) {
  // The start of a body that is not the service's own says what it can.
  if (std::optional<std::string> said = said_at(body, paths)) return std::move(*said);
  // Reached only when no path held a text; an empty text found above is returned as it is.
  return first_chars(body, fallback);
}

}  // namespace varnelle::engines
