// A fake web service on 127.0.0.1 (a free port, or one asked for), for tests
// of code that speaks HTTP. Add handlers through routes(), then start(); every request
// that reaches a handler is recorded. Handlers that stream slowly should end
// once stopping() is true, so the destructor does not wait on them.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnelle::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string target;  // path with the query
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;
  std::string answer;  // the body the handler answered with (empty when it streamed one)
  // When it was recorded: after the handler ran, before the client had the
  // answer. The steady clock is the machine's, so another process's times compare.
  std::chrono::steady_clock::time_point at;

  // The header's value, or "" when it was not sent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeServer {
 public:
  // On `port`, or a free one when 0.
  explicit FakeServer(int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& routes() { return server_; }
  void start();
  bool stopping() const { return stopping_; }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::vector<SeenRequest> requests() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace varnelle::testing
