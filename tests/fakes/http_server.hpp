// A fake web service on 127.0.0.1 (a free port, or one asked for), for tests
// of code that speaks HTTP. Add handlers through routes(), then start(); every request
// that reaches a handler is recorded. Handlers that stream slowly should end
// once stopping() is true, so the destructor does not wait on them.
// Any route's answer can be made to fail after its handler has done the work
// (fail_after_work), in each way a network fails: a gateway's 5xx page, the
// connection closed before a byte, the answer cut midway, or silence until
// the client gives up. What the handler did stays done, as on a real service.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnelle::testing {

// How an answer fails once the work behind it is done.
enum class Fate {
  BadGateway,      // a gateway's "502 Bad Gateway" page instead of the answer
  GatewayTimeout,  // a gateway's "504 Gateway Timeout" page instead of the answer
  Closed,          // the connection closed before a byte of the answer
  Cut,             // the answer's head and half its body, then the connection closed
  Stall,           // nothing of the answer: the connection stays open and silent until the client leaves
};
const char* fate_name(Fate fate);
// The page a gateway sends for BadGateway or GatewayTimeout.
const char* gateway_page(Fate fate);
// Every fate, for tables of cases.
inline constexpr Fate kFates[] = {Fate::BadGateway, Fate::GatewayTimeout, Fate::Closed, Fate::Cut, Fate::Stall};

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
  // Whether its connection had carried an earlier request (a kept connection).
  bool kept = false;
  // How its answer failed after the handler ran; none when it went out whole.
  std::optional<Fate> failed;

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

  // The next `times` requests of `method` whose path (without the query)
  // matches the regular expression `path`, after `skip` of them went through
  // whole, are carried out by their handler and then answered as `fate` says.
  void fail_after_work(std::string method, std::string path, Fate fate, int times = 1, int skip = 0);
  // Drops the failures not yet answered.
  void clear_failures();
  // How many answers failed so far.
  int failed_after_work() const;
  // A stalled answer is let go without waiting for the client to leave.
  void end_stalls();
  // Closes the connection that carries `req` (from a handler): nothing of
  // its answer goes out.
  void drop(const httplib::Request& req);

 private:
  struct Failure {
    std::string method;
    std::string path;
    Fate fate;
    int times;
    int skip;
  };
  // The fate of this request's answer, if one is due. Under the lock.
  std::optional<Fate> fate_for(const httplib::Request& req);
  // Makes the answer of `req`, already in `res`, fail as `fate`.
  void fail(const httplib::Request& req, httplib::Response& res, Fate fate);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalls_ended_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::vector<int> served_ports_;  // the client ports of the connections that carried a request
  std::vector<Failure> failures_;
  int failed_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace varnelle::testing
