#include "fakes/http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace varnelle::testing {

namespace {

int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// The server's end of the connection from the client port `remote` to the
// server port `local`: the open socket of this process whose two ends are
// those. -1 when there is none (the client has gone).
int socket_between(int local, int remote) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end || end == entry->d_name) continue;
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
      continue;
    if (port_of(mine) == local && port_of(theirs) == remote) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

const char* gateway_page(Fate fate) {
  return fate == Fate::BadGateway
             ? "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>\n"
             : "<html><head><title>504 Gateway Time-out</title></head><body><h1>504 Gateway Time-out</h1></body></html>\n";
}

const char* fate_name(Fate fate) {
  switch (fate) {
    case Fate::BadGateway: return "a gateway's 502";
    case Fate::GatewayTimeout: return "a gateway's 504";
    case Fate::Closed: return "the connection closed before a byte";
    case Fate::Cut: return "the answer cut midway";
    case Fate::Stall: return "a stall";
  }
  return "?";
}

std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer(int port) {
  // Recorded after the handler ran and before the reply is written, so a
  // client that has its answer always finds its request here. A failure
  // after the work is made here too: the handler has done the work.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fate> fate;
    {
      std::lock_guard lock(mutex_);
      const bool kept = std::find(served_ports_.begin(), served_ports_.end(), req.remote_port) != served_ports_.end();
      if (!kept) served_ports_.push_back(req.remote_port);
      fate = fate_for(req);
      seen_.push_back({req.method, req.path, req.target, req.headers, req.body, req.files, res.body,
                       std::chrono::steady_clock::now(), kept, fate});
    }
    if (fate) fail(req, res, *fate);
  });
  // Replies go out at once, not held back for the client's delayed ACK.
  server_.set_tcp_nodelay(true);
  if (port == 0)
    port_ = server_.bind_to_any_port("127.0.0.1");
  else if (server_.bind_to_port("127.0.0.1", port))
    port_ = port;
  if (port_ <= 0) throw std::runtime_error("the fake server could not bind to 127.0.0.1");
}

void FakeServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeServer::fail_after_work(std::string method, std::string path, Fate fate, int times, int skip) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(method), std::move(path), fate, times, skip});
}

void FakeServer::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

int FakeServer::failed_after_work() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void FakeServer::end_stalls() { stalls_ended_ = true; }

std::optional<Fate> FakeServer::fate_for(const httplib::Request& req) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->method != req.method || !std::regex_match(req.path, std::regex(it->path))) continue;
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    const Fate fate = it->fate;
    if (--it->times <= 0) failures_.erase(it);
    ++failed_;
    return fate;
  }
  return std::nullopt;
}

void FakeServer::fail(const httplib::Request& req, httplib::Response& res, Fate fate) {
  // The head is made before this runs: its length and type are set here again.
  const auto answer = [&res](std::size_t length, const std::string& type) {
    res.content_length_ = 0;
    res.content_provider_ = nullptr;
    res.is_chunked_content_provider_ = false;
    for (const char* name : {"Content-Length", "Content-Type", "Transfer-Encoding", "Content-Range"})
      res.headers.erase(name);
    res.set_header("Content-Length", std::to_string(length));
    res.set_header("Content-Type", type);
  };
  switch (fate) {
    case Fate::BadGateway:
    case Fate::GatewayTimeout:
      res.status = fate == Fate::BadGateway ? 502 : 504;
      res.body = gateway_page(fate);
      answer(res.body.size(), "text/html");
      return;
    case Fate::Cut: {
      // The head says the whole length; half of it comes, then the end.
      const std::string kept = res.body.substr(0, res.body.size() / 2);
      const std::size_t length = std::max<std::size_t>(res.body.size(), 16);
      std::string type = res.get_header_value("Content-Type");
      res.body.clear();
      answer(length, type.empty() ? "application/octet-stream" : type);
      res.content_length_ = length;
      res.content_provider_ = [kept](std::size_t, std::size_t, httplib::DataSink& sink) {
        if (!kept.empty()) sink.write(kept.data(), kept.size());
        return false;
      };
      return;
    }
    case Fate::Closed:
      drop(req);
      return;
    case Fate::Stall: {
      const int fd = socket_between(port_, req.remote_port);
      if (fd < 0) return;
      // Silent until the client hangs up (or the test ends the stall).
      for (;;) {
        pollfd watch{fd, POLLRDHUP, 0};
        if (::poll(&watch, 1, 50) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        if (stopping_ || stalls_ended_) break;
      }
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

void FakeServer::drop(const httplib::Request& req) {
  // Nothing of the answer goes out: the writes that follow fail.
  if (const int fd = socket_between(port_, req.remote_port); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port on 127.0.0.1");
  ::close(fd);  // bound but never listening: a connection is refused
  return ntohs(addr.sin_port);
}

}  // namespace varnelle::testing
