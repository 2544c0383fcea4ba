#include "fakes/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace varnelle::testing {

std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer(int port) {
  // Recorded after the handler ran and before the reply is written, so a
  // client that has its answer always finds its request here.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    seen_.push_back(
        {req.method, req.path, req.target, req.headers, req.body, req.files, res.body, std::chrono::steady_clock::now()});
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
