// The HTTP client every engine shares (libcurl underneath).
// One call sends one request and answers its status, headers and body; the
// system's proxy variables and certificate store apply.
// Every 3xx reply with a Location is a redirect, whatever its number; at most
// 10 are followed, over http and https only, and never from https to http.
// A request may carry a key or a password in a header or in its body, so its
// redirects are followed only to its own scheme, host and port (as written:
// 127.0.0.1 and localhost differ); only a plain GET, with no body and no
// header besides Content-Type, Content-Length, Accept, Accept-Language, Range
// and User-Agent, may be redirected elsewhere. A 303, and a 301 or 302 to a
// POST, go on as a GET without the body; any other keeps the method and body.
// A redirect that is not followed is answered as the reply.
// A Session keeps its connections open between calls, for a series of
// requests to one site. No request that is not safe to repeat is ever sent
// twice: a kept connection that dies before the answer begins would have
// curl send it again, so only a GET, or a request its caller marks safe to
// repeat, goes out on one; any other request opens a connection of its own,
// closed after its answer, and an answer lost on it is a transport failure.
// Every call is pausable: it returns within ~100 ms of a stop on its token by
// throwing Error::paused(), and a reply that is complete when the stop comes
// is returned, never thrown away.
// Transport failures throw http::Failure with a kind the engine words itself;
// a file that a body streams from and cannot be read throws Error::io.
// Thread-safe: calls share nothing.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnelle::http {

enum class Method { Get, Post, Put };

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart form: a value held in memory, or a file streamed
// from disk (its file name and, from its extension, its content type are
// sent unless given).
struct Part {
  std::string name;
  std::string data;
  std::optional<std::filesystem::path> file;
  std::string filename;
  std::string content_type;

  static Part field(std::string name, std::string value);
  static Part from_file(std::string name, std::filesystem::path path);
};

class Body {
 public:
  struct Bytes { std::string data; std::string content_type; };
  // A file (or `length` bytes of it from `offset`) streamed from disk with
  // its length announced; `length` absent means to the end of the file.
  struct File {
    File(std::filesystem::path path, std::string content_type = "", std::uint64_t offset = 0,
         std::optional<std::uint64_t> length = std::nullopt)
        : path(std::move(path)), content_type(std::move(content_type)), offset(offset), length(length) {}
    // `length` bytes from `offset` of a file the caller has open and keeps
    // open until the call returns: read through that descriptor, so a file
    // renamed over the same path meanwhile sends nothing of its own.
    static File opened(int fd, std::uint64_t offset, std::uint64_t length) {
      File file({}, "", offset, length);
      file.fd = fd;
      return file;
    }
    std::filesystem::path path;
    std::string content_type;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
    int fd = -1;  // the open file read instead of `path`; -1: none
  };
  struct Form { std::vector<Part> parts; };

  Body() = default;
  static Body bytes(std::string data, std::string content_type = "application/octet-stream");
  static Body json(const nlohmann::json& value);
  static Body file(File file);
  static Body form(std::vector<Part> parts);

  const std::variant<std::monostate, Bytes, File, Form>& value() const { return value_; }

 private:
  std::variant<std::monostate, Bytes, File, Form> value_;
};

// How long a request may wait on the other side: to connect, and with no
// byte going either way once it has begun (a service that accepts the
// connection and then says nothing). None: no limit. Past either the request
// ends as a transport failure (Unreachable before the reply began, CutOff
// after).
struct Limits {
  std::optional<std::chrono::milliseconds> connect;
  std::optional<std::chrono::milliseconds> stall;
};

struct Request {
  Request() = default;
  Request(Method method, std::string url, Headers headers = {}, Body body = {})
      : method(method), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  Method method = Method::Get;
  std::string url;
  Headers headers;
  Body body;
  // Called as the body goes out: bytes sent so far, and the body's size.
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload;
  // The longest the whole request may take, from connecting to the last byte
  // of the reply; past it the transfer ends as a transport failure
  // (Unreachable before the reply began, CutOff after). None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  Limits limits;
  // The caller's word that the server, given this request twice at this
  // address, makes nothing twice (it answers the repeat from what it already
  // holds), so it may go out on a kept connection. A GET always may.
  bool safe_to_repeat = false;
};

struct Response {
  long status = 0;
  Headers headers;   // names in lower case, in the order they arrived
  std::string body;  // the bytes as received

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text, invalid sequences replaced by U+FFFD.
  std::string text() const;
};

class Failure : public std::runtime_error {
 public:
  enum class Kind {
    Unreachable,  // no reply: the name did not resolve, the connection or TLS failed, sending failed
    CutOff,       // a reply began and its body failed mid-way
    BadAddress,   // not a valid http or https address
  };
  Failure(Kind kind, std::string detail, bool sent = true);
  Kind kind() const { return kind_; }
  // Whether the request may have reached the other side, which may then
  // have carried it out: false only when it surely did not (no connection
  // was made, or the request's head never went out whole).
  bool sent() const { return sent_; }

 private:
  Kind kind_;
  bool sent_;
};

// Sends `request` and reads the whole reply.
Response send(const Request& request, std::stop_token stop = {});

// Sends `request` and hands a 2xx reply's body to `on_line` line by line
// (without the line end; "\r\n" and "\n" both end a line), as it arrives: the
// reading of server-sent events. Any other status's body is kept in the
// answer instead. An exception from `on_line` ends the transfer and is
// rethrown.
Response send_lines(const Request& request, const std::function<void(std::string_view line)>& on_line,
                    std::stop_token stop = {});

// A client that keeps its connections (and name lookups) between calls, so a
// series of requests to one site opens one connection instead of one each.
// Calls take turns: one request at a time, whichever thread sends it.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // As http::send(), over the session's open connections.
  Response send(const Request& request, std::stop_token stop = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "scheme://host:port" of an http or https address, scheme and host in lower
// case and the port always written (80 and 443 when the address has none);
// none when it does not read as such an address.
std::optional<std::string> origin(std::string_view url);

// `text` as one segment of an address's path: every byte but ASCII letters,
// digits and "-._~" percent-encoded, so a "/", "?" or "#" in it stays inside
// the segment.
std::string path_segment(std::string_view text);

// The content type a file part is sent with, from the file's extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace varnelle::http
