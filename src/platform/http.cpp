#include "platform/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace varnelle::http {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A body file is opened before anything is sent, so a missing file is the
// caller's i/o error and never looks like a network failure.
int open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::last_os_error();
  return fd;
}

constexpr int kMaxRedirects = 10;

// The longest one wait on the network lasts. It is only a backstop: curl cuts
// a wait short for its own timers (the connect and time limits, connection
// attempts, name lookups), the stall limit shortens it below, and a stop wakes
// it. Long, so that a lost wakeup shows as a stop that takes seconds instead of
// passing for a prompt one.
constexpr int kLongestWaitMs = 10000;

// Headers that only describe the body or what is wanted back. Any other
// header a caller sets may carry a key, and curl keeps such headers on a
// redirect to another host (it drops only Authorization and cookies).
bool describes_content(std::string_view lowered_name) {
  return lowered_name == "content-type" || lowered_name == "content-length" || lowered_name == "accept" ||
         lowered_name == "accept-language" || lowered_name == "range" || lowered_name == "user-agent";
}

// A request that carries nothing of the caller's: a GET without a body whose
// headers all describe content. Only such a request may follow a redirect
// to another origin.
bool is_plain(const Request& request) {
  return request.method == Method::Get && std::holds_alternative<std::monostate>(request.body.value()) &&
         std::all_of(request.headers.begin(), request.headers.end(),
                     [](const auto& h) { return describes_content(lower(h.first)); });
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `url` read as an address, resolved against `base` when that is given (a
// Location's address may be relative); null when either does not read.
Url parsed(const char* url, const char* base = nullptr) {
  Url u(curl_url(), &curl_url_cleanup);
  if (!u) throw std::bad_alloc();
  if (base && curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return Url(nullptr, &curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url, base ? CURLU_URLENCODE | CURLU_ALLOW_SPACE : 0) != CURLUE_OK)
    return Url(nullptr, &curl_url_cleanup);
  return u;
}

// Scheme, host (lower case) and port of `url`; none when it does not read as
// an http or https address.
std::optional<Origin> origin_of(const char* url) {
  const Url u = parsed(url);
  if (!u) return std::nullopt;
  Origin origin;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
                           std::pair{CURLUPART_PORT, &origin.port}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    *out = lower(value);
    curl_free(value);
  }
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  return origin;
}

// `location` resolved against `base`, the address it came from; none when it
// does not read as an address.
std::optional<std::string> resolved(const std::string& location, const std::string& base) {
  const Url u = parsed(location.c_str(), base.c_str());
  if (!u) return std::nullopt;
  char* url = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &url, 0) != CURLUE_OK) return std::nullopt;
  std::string out(url);
  curl_free(url);
  return out;
}

// Where a request's redirects may go: never from https to http, and away
// from the request's own scheme, host and port only for a plain request. It
// is asked of every reply that names a Location, whatever its status, so no
// status that the library might follow slips past it.
struct RedirectRule {
  std::optional<Origin> home;  // none: an address that does not read, whose redirects are never followed
  bool plain = false;

  bool allows(const std::string& from_url, const std::string& to_url) const {
    const auto from = origin_of(from_url.c_str());
    const auto to = origin_of(to_url.c_str());
    if (!from || !to) return false;
    if (from->scheme == "https" && to->scheme == "http") return false;
    return plain || (home && *to == *home);
  }
};

// One leg of a request: its address, its method, and whether the request's
// body goes with it (a redirect can turn a POST into a GET without one).
struct Hop {
  std::string url;
  Method method;
  bool with_body;
  std::optional<std::chrono::milliseconds> time_limit;  // what is left of the request's own
  // Whether a kept connection may carry it: a GET, or the request at its own
  // address when its caller marked it safe to repeat.
  bool repeatable;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

// Everything one transfer owns; the destructor releases it in the order curl needs.
struct Transfer {
  CURLM* multi = nullptr;  // the request's or a session's, which outlives the transfer
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  int upload = -1;                  // the body's file, read by position only
  bool owns_upload = false;         // opened here from the body's path
  std::uint64_t upload_start = 0;   // where the body begins in the file
  std::uint64_t upload_length = 0;  // the body's length
  std::uint64_t upload_left = 0;
  char error_text[CURL_ERROR_SIZE] = {};

  const Request* request = nullptr;
  const Hop* hop = nullptr;
  const RedirectRule* rule = nullptr;
  const std::function<void(std::string_view)>* on_line = nullptr;
  Response response;
  long block_status = 0;     // status of the header block being read
  bool reply_began = false;  // a final reply's headers arrived
  // Where this leg's reply sends the request next, when the rule lets it go
  // there; none: the reply is the request's answer.
  std::optional<std::string> next;
  // When a byte last went either way, for the stall limit.
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  curl_off_t moved_down = 0, moved_up = 0;
  std::string partial_line;
  std::uint64_t reported_sent = 0;
  std::exception_ptr failure;  // thrown inside a callback, rethrown after

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
    if (owns_upload) ::close(upload);
  }

  bool lines_wanted() const {
    if (!on_line) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }

  void deliver_lines(bool at_end) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_line.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial_line.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      (*on_line)(line);
    }
    partial_line.erase(0, start);
    if (at_end && !partial_line.empty()) {
      std::string_view line(partial_line);
      if (line.back() == '\r') line.remove_suffix(1);
      (*on_line)(line);
      partial_line.clear();
    }
  }
};

// The address a reply whose headers just ended sends the request on to: a
// 3xx reply with a Location, where the rule lets the request go.
std::optional<std::string> redirect_target(const Transfer& t) {
  if (t.block_status < 300 || t.block_status > 399) return std::nullopt;
  const auto location = t.response.header("location");
  if (!location || location->empty()) return std::nullopt;
  auto to = resolved(*location, t.hop->url);
  if (!to || !t.rule->allows(t.hop->url, *to)) return std::nullopt;
  return to;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_moved = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t.response.headers.clear();
    auto space = line.find(' ');
    t.block_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (utf8::trim_ascii(line).empty()) {
    if (t.block_status >= 200) {  // a final reply of this leg, not "100 Continue"
      t.next = redirect_target(t);
      t.reply_began = !t.next;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.emplace_back(lower(utf8::trim_ascii(line.substr(0, colon))),
                                    std::string(utf8::trim_ascii(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_moved = std::chrono::steady_clock::now();
  if (!t.lines_wanted()) {
    t.response.body.append(data, size * count);
    return size * count;
  }
  try {
    t.partial_line.append(data, size * count);
    t.deliver_lines(false);
  } catch (...) {
    t.failure = std::current_exception();
    return 0;  // ends the transfer
  }
  return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t.upload_left));
  if (want == 0) return 0;
  const std::uint64_t at = t.upload_start + (t.upload_length - t.upload_left);
  ssize_t got;
  do got = ::pread(t.upload, buffer, want, static_cast<off_t>(at));
  while (got < 0 && errno == EINTR);
  if (got <= 0) {
    t.failure = std::make_exception_ptr(got < 0 ? Error::last_os_error()
                                                : Error::io("the file to send became shorter while it was sent"));
    return CURL_READFUNC_ABORT;
  }
  t.upload_left -= static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// Should curl rewind a file body before sending it, it starts again from the
// part's start.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.upload_length)
    return CURL_SEEKFUNC_CANTSEEK;
  t.upload_left = t.upload_length - static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (dlnow != t.moved_down || ulnow != t.moved_up) {
    t.moved_down = dlnow;
    t.moved_up = ulnow;
    t.last_moved = std::chrono::steady_clock::now();
  }
  if (!t.request->on_upload || ulnow <= 0 || static_cast<std::uint64_t>(ulnow) == t.reported_sent) return 0;
  t.reported_sent = static_cast<std::uint64_t>(ulnow);
  try {
    t.request->on_upload(t.reported_sent, static_cast<std::uint64_t>(std::max<curl_off_t>(ultotal, ulnow)));
  } catch (...) {
    t.failure = std::current_exception();
    return 1;  // ends the transfer
  }
  return 0;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

void add_header(Transfer& t, const std::string& line) {
  curl_slist* next = curl_slist_append(t.header_list, line.c_str());
  if (!next) throw std::bad_alloc();
  t.header_list = next;
}

void set_body(Transfer& t, const Request& request) {
  CURL* easy = t.easy;
  static const Body kNone;
  const auto& body = (t.hop->with_body ? request.body : kNone).value();
  std::string content_type;

  if (const auto* bytes = std::get_if<Body::Bytes>(&body)) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->data.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->data.data());
    content_type = bytes->content_type;
  } else if (const auto* file = std::get_if<Body::File>(&body)) {
    if (file->fd >= 0) {
      t.upload = file->fd;
    } else {
      t.upload = open_for_reading(file->path);
      t.owns_upload = true;
    }
    // Measured through the descriptor: the path may name another file by now.
    struct stat facts {};
    if (::fstat(t.upload, &facts) != 0) throw Error::last_os_error();
    if (S_ISDIR(facts.st_mode)) throw Error::io(std::error_code(EISDIR, std::system_category()));
    const auto size = static_cast<std::uint64_t>(facts.st_size);
    if (file->offset > size) throw Error::io("the part to send starts after the end of the file");
    std::uint64_t length = file->length.value_or(size - file->offset);
    if (length > size - file->offset) throw Error::io("the part to send runs past the end of the file");
    t.upload_start = file->offset;
    t.upload_length = length;
    t.upload_left = length;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    content_type = file->content_type;
  } else if (const auto* form = std::get_if<Body::Form>(&body)) {
    t.mime = curl_mime_init(easy);
    for (const Part& part : form->parts) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        ::close(open_for_reading(*part.file));
        curl_mime_filedata(p, part.file->c_str());
        curl_mime_filename(p, part.filename.empty() ? part.file->filename().c_str() : part.filename.c_str());
        curl_mime_type(p, part.content_type.empty() ? content_type_for(*part.file).c_str() : part.content_type.c_str());
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
        if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
        if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
      }
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime);
  } else if (t.hop->method != Method::Get) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  // curl would label a body without a type as a url-encoded form.
  if (!t.mime && !has_header(request.headers, "content-type"))
    add_header(t, content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type);
  // Without this curl waits up to a second for a "100 Continue" before each body.
  if (!std::holds_alternative<std::monostate>(body)) add_header(t, "Expect:");
}

// One leg of `request`: `hop` sent over `multi` and its reply read whole. A
// redirect is never followed here; `next` is set to where the reply sends the
// request on, when the rule lets it go there.
Response run_leg(const Request& request, const Hop& hop, const RedirectRule& rule,
                 const std::function<void(std::string_view)>* on_line, std::stop_token stop, CURLM* multi,
                 std::optional<std::string>& next) {
  Transfer t;
  t.request = &request;
  t.hop = &hop;
  t.rule = &rule;
  t.on_line = on_line;
  t.easy = curl_easy_init();
  t.multi = multi;
  if (!t.easy) throw std::bad_alloc();
  CURL* easy = t.easy;

  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by run(), one leg at a time under the rule: curl
  // would follow a Location on any 3xx reply.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (hop.time_limit)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(hop.time_limit->count(), 1)));
  if (request.limits.connect)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(request.limits.connect->count(), 1)));
  // curl sends a request again by itself when a kept connection dies before
  // the first byte of its answer; the server may have carried it out all the
  // same. Only a request safe to repeat may go out on one: anything else gets
  // a connection of its own, which curl never retries, and a lost answer
  // stays lost. That connection is closed after its answer: no later request
  // may use it, and left open it would hold one of the server's connections
  // for nothing.
  if (!hop.repeatable) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (hop.method == Method::Post) curl_easy_setopt(easy, CURLOPT_POST, 1L);
  if (hop.method == Method::Put) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  }

  for (const auto& [name, value] : request.headers) {
    // A line break or NUL would end the header early and start another: such
    // a header cannot be sent (the value may be a key, so it is not shown).
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw Failure(Failure::Kind::Unreachable, "the header `" + name + "` holds a character that cannot be sent",
                    false);
    add_header(t, value.empty() ? name + ";" : name + ": " + value);
  }
  set_body(t, request);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);

  // Whether the request may have reached the other side: curl counts the
  // bytes of the request's head once the whole head went out, and a server
  // acts on no request whose head it has not had whole.
  const auto went_out = [easy] {
    long head = 0;
    return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &head) != CURLE_OK || head > 0;
  };
  curl_multi_add_handle(t.multi, easy);
  t.last_moved = std::chrono::steady_clock::now();
  // Declared after `t`, so it is gone before the multi handle it wakes.
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  const auto& stall = request.limits.stall;

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK) throw Failure(Failure::Kind::Unreachable, curl_multi_strerror(mc));
    int queued = 0;
    CURLMsg* msg = curl_multi_info_read(t.multi, &queued);
    // A finished transfer is checked before the stop: a complete reply wins.
    if (msg && msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      break;
    }
    if (stop.stop_requested()) throw Error::paused();
    int wait_ms = kLongestWaitMs;
    if (stall) {
      const auto quiet = std::chrono::steady_clock::now() - t.last_moved;
      if (quiet >= *stall)
        throw Failure(t.reply_began ? Failure::Kind::CutOff : Failure::Kind::Unreachable,
                      "nothing came or went for " + seconds_text(*stall), went_out());
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stall - quiet).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 1, wait_ms));
    }
    mc = curl_multi_poll(t.multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) throw Failure(Failure::Kind::Unreachable, curl_multi_strerror(mc));
  }

  if (t.failure) std::rethrow_exception(t.failure);
  if (result != CURLE_OK) {
    std::string detail = t.error_text[0] ? t.error_text : curl_easy_strerror(result);
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT)
      throw Failure(Failure::Kind::BadAddress, detail, false);
    throw Failure(t.reply_began ? Failure::Kind::CutOff : Failure::Kind::Unreachable, detail, went_out());
  }
  if (t.lines_wanted()) t.deliver_lines(true);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.response.status);
  next = std::move(t.next);
  return std::move(t.response);
}

// The leg after a redirect with `status` to `url`. A 303 asks for the new
// address with a GET, and a POST moved by a 301 or 302 becomes a GET too, as
// browsers do; both leave the body behind. Any other redirect repeats the
// request as it was. A caller's word that its request is safe to repeat
// holds for the address it sent it to, not for one a reply names.
Hop next_hop(const Hop& hop, long status, std::string url) {
  Hop next{std::move(url), hop.method, hop.with_body, hop.time_limit, hop.method == Method::Get};
  if ((status == 303 && hop.method != Method::Get) ||
      ((status == 301 || status == 302) && hop.method == Method::Post)) {
    next.method = Method::Get;
    next.with_body = false;
    next.repeatable = true;
  }
  return next;
}

// `session_multi`, when given, is a session's multi handle: its connection
// cache keeps the connection open for the session's next request.
Response run(const Request& request, const std::function<void(std::string_view)>* on_line, std::stop_token stop,
             CURLM* session_multi = nullptr) {
  if (request.method == Method::Get && !std::holds_alternative<std::monostate>(request.body.value()))
    throw std::invalid_argument("a GET request carries no body");
  if (stop.stop_requested()) throw Error::paused();
  init_curl_once();

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> own_multi(nullptr, &curl_multi_cleanup);
  CURLM* multi = session_multi;
  if (!multi) {
    own_multi.reset(curl_multi_init());
    if (!own_multi) throw std::bad_alloc();
    multi = own_multi.get();
  }

  const RedirectRule rule{origin_of(request.url.c_str()), is_plain(request)};
  const auto began = std::chrono::steady_clock::now();
  Hop hop{request.url, request.method, true, request.time_limit,
          request.method == Method::Get || request.safe_to_repeat};
  for (int followed = 0;; ++followed) {
    std::optional<std::string> next;
    Response response = run_leg(request, hop, rule, on_line, stop, multi, next);
    if (!next) return response;
    if (followed == kMaxRedirects)
      throw Failure(Failure::Kind::Unreachable, fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    hop = next_hop(hop, response.status, std::move(*next));
    if (request.time_limit) {
      // The time limit is the whole request's, its redirects included.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      if (spent >= *request.time_limit)
        throw Failure(Failure::Kind::Unreachable, "no reply within " + seconds_text(*request.time_limit));
      hop.time_limit = *request.time_limit - spent;
    }
  }
}

}  // namespace

Part Part::field(std::string name, std::string value) {
  Part p;
  p.name = std::move(name);
  p.data = std::move(value);
  return p;
}

Part Part::from_file(std::string name, std::filesystem::path path) {
  Part p;
  p.name = std::move(name);
  p.file = std::move(path);
  return p;
}

Body Body::bytes(std::string data, std::string content_type) {
  Body b;
  b.value_ = Bytes{std::move(data), std::move(content_type)};
  return b;
}

Body Body::json(const nlohmann::json& value) { return bytes(value.dump(), "application/json"); }

Body Body::file(File file) {
  Body b;
  b.value_ = std::move(file);
  return b;
}

Body Body::form(std::vector<Part> parts) {
  Body b;
  b.value_ = Form{std::move(parts)};
  return b;
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (n == wanted) return v;
  return std::nullopt;
}

std::string Response::text() const { return utf8::lossy(body); }

Failure::Failure(Kind kind, std::string detail, bool sent)
    : std::runtime_error(std::move(detail)), kind_(kind), sent_(sent) {}

Response send(const Request& request, std::stop_token stop) { return run(request, nullptr, std::move(stop)); }

Response send_lines(const Request& request, const std::function<void(std::string_view line)>& on_line,
                    std::stop_token stop) {
  return run(request, &on_line, std::move(stop));
}

struct Session::Impl {
  std::mutex mutex;  // one transfer at a time on the multi handle
  CURLM* multi = nullptr;
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }
};

Session::Session() : impl_(std::make_unique<Impl>()) {
  init_curl_once();
  impl_->multi = curl_multi_init();
  if (!impl_->multi) throw std::bad_alloc();
}

Session::~Session() = default;

Response Session::send(const Request& request, std::stop_token stop) {
  std::lock_guard lock(impl_->mutex);
  return run(request, nullptr, std::move(stop), impl_->multi);
}

std::optional<std::string> origin(std::string_view url) {
  init_curl_once();
  const auto parts = origin_of(std::string(url).c_str());
  if (!parts) return std::nullopt;
  return parts->scheme + "://" + parts->host + ":" + parts->port;
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".aac", "audio/aac"},        {".flac", "audio/flac"},   {".gif", "image/gif"},
      {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},    {".json", "application/json"},
      {".m4a", "audio/mp4"},        {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},       {".mp4", "video/mp4"},     {".ogg", "audio/ogg"},
      {".opus", "audio/opus"},      {".png", "image/png"},     {".srt", "application/x-subrip"},
      {".txt", "text/plain"},       {".wav", "audio/wav"},     {".webm", "video/webm"},
      {".webp", "image/webp"},
  };
  auto it = kTypes.find(lower(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace varnelle::http
