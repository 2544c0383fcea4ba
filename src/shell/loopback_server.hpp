// A small HTTP/1.1 server on 127.0.0.1, built so that clients that misbehave
// cannot starve the others:
// - one thread waits on every open connection until it has sent a whole
//   request head; idle and slowly trickling clients cost no worker;
// - a fixed pool of workers answers complete requests only;
// - a connection that has not sent a whole head within `head_timeout` (after
//   it opened, or after its last answer) is closed; so is one whose client
//   reads nothing of an answer for `write_timeout`;
// - each client address holds at most `per_client` connections: a new one
//   over the cap closes that client's longest-idle connection instead (or is
//   itself refused when all of them are being answered).
// Requests carry no body: one that announces a body is answered and its
// connection closed. A target whose path holds a NUL byte, raw or encoded,
// or a broken escape is refused with 400.
// Thread-safe: the handler runs on several workers at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelle::shell {

struct HttpRequest {
  std::string method;
  std::string path;                            // percent-decoded, without query or fragment
  std::map<std::string, std::string> headers;  // names in lower case; a repeated header keeps ""
  // The value of header `name` (lower case), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

// An open file that one or more answers read from.
struct FileBody {
  explicit FileBody(int fd) : fd(fd) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  const int fd;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When set, the body is `length` bytes of this file from `offset` instead.
  std::shared_ptr<FileBody> file;
  std::uint64_t offset = 0, length = 0;
};

struct LoopbackLimits {
  std::size_t workers = 16;
  std::size_t per_client = 32;
  std::size_t max_connections = 256;
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
  std::size_t requests_per_connection = 1000;
};

class LoopbackServer {
 public:
  using Limits = LoopbackLimits;
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binds a free port on 127.0.0.1 and starts serving at once; throws
  // Error::message when no port can be bound.
  explicit LoopbackServer(Handler handler, Limits limits = {});
  ~LoopbackServer();  // stops at once: answers under way are cut off
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What one request head says, or why it says nothing usable. Exposed for tests.
struct ParsedHead {
  int error = 0;  // 0, or the status to refuse the request with
  HttpRequest request;
  bool keep_alive = true;
  bool has_body = false;
};
ParsedHead parse_head(std::string_view head);

}  // namespace varnelle::shell
