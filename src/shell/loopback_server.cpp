/*
 * Serves HTTP requests on a loopback port with one waiting thread and a pool of workers. The
 * waiting thread polls the idle connections, buffers what they send and queues those with a whole
 * head in `ready`. A worker parses the head, calls the handler, sends the answer and puts a
 * connection that stays open in `returned`, then writes to the eventfd so that poll takes it up
 * again. Both queues and the connection counts are guarded by `mutex`, while `idle` belongs to the
 * waiting thread.
 */
#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"

namespace varnelle::shell {

namespace {

using Clock = std::chrono::steady_clock;

// A request head longer than this is refused rather than buffered.
constexpr std::size_t kMaxHead = 16 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // `token` must come in lower case, since only the list's entries are lowered. Without a further
  // comma, substr takes the rest, so the last entry is compared too.
  while (!value.empty()) {
    auto comma = value.find(',');
    if (lower(trim(value.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path, or none when an escape is broken or a NUL appears.
std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside `raw`: in "%4" the escape starts at 0 and 0 + 2 reaches the
      // size 2, so it is broken. "%2F" gives 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so a raw NUL and "%00" are caught alike.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// Where the head in `buffer` ends (just past its blank line), or npos.
std::size_t head_end(std::string_view buffer) {
  // Lines may end in CRLF or a bare LF, so either form of empty line ends the head. In "GET /
  // HTTP/1.1\r\n\r\n" the first LF is at 15, CR and LF follow, and the result is 18.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// Owns one client socket and closes it when destroyed. That does not touch the counts in State, so
// while the server runs a counted connection has to end through close_connection, or its slot
// stays taken.
struct Connection {
  Connection(int fd, std::string peer) : fd(fd), peer(std::move(peer)) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  const std::string peer;
  std::string buffer;        // bytes read and not yet answered
  Clock::time_point deadline;  // for a whole head to arrive
  std::size_t served = 0;
};
using ConnectionPtr = std::unique_ptr<Connection>;

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

ParsedHead parse_head(std::string_view head) {
  ParsedHead out;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Set ahead of the checks so that each early return below refuses the head; it is cleared only
  // once the whole head has been read.
  out.error = 400;
  if (lines.empty()) return out;

  std::string_view line = lines.front();
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: "GET /a b HTTP/1.1" has a third and is refused, so a space in
  // a path has to come encoded.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return out;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return out;
  if (target.empty() || target.front() != '/') return out;
  // The query is cut before decoding, so an encoded "%3F" stays part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  auto path = decode_path(target);
  if (!path) return out;
  out.request.method = std::string(method);
  out.request.path = std::move(*path);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view h = lines[i];
    auto colon = h.find(':');
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return out;
    std::string name = lower(h.substr(0, colon));
    std::string value(trim(h.substr(colon + 1)));
    // A repeated header reads as one list, as HTTP combines them.
    auto [it, fresh] = out.request.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }

  const std::string connection = out.request.header("connection");
  out.keep_alive = version == "HTTP/1.1" ? !has_token(connection, "close") : has_token(connection, "keep-alive");
  const std::string length = out.request.header("content-length");
  // Any length text other than "0" counts as a body, even "00", which merely costs the connection.
  out.has_body = out.request.has_header("transfer-encoding") || (!length.empty() && length != "0");
  out.error = 0;
  return out;
}

// A connection is in one place at a time: `idle`, `ready`, `returned` or a local variable of the
// thread handling it, so its fields need no lock of their own. `mutex` is not recursive, and
// forget, close_connection, dispatch and evict may take it, so they must be called without it.
struct LoopbackServer::State {
  Handler handler;
  Limits limits;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};

  // Only the waiting thread touches these.
  std::vector<ConnectionPtr> idle;
  Clock::time_point accept_paused_until{};

  std::mutex mutex;
  std::condition_variable work;
  std::deque<ConnectionPtr> ready;      // a whole head is in, waiting for a worker
  std::vector<ConnectionPtr> returned;  // answered and kept open
  std::map<std::string, std::size_t> open_by_peer;
  std::size_t open = 0;

  std::thread waiter;
  std::vector<std::thread> workers;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void forget(const Connection& c) {
    std::lock_guard lock(mutex);
    --open;
    if (--open_by_peer[c.peer] == 0) open_by_peer.erase(c.peer);
  }

  void close_connection(ConnectionPtr c) {
    forget(*c);
    c.reset();
  }

  // --- the waiting thread ---

  void wait_loop() {
    std::vector<pollfd> fds;
    while (!stopping) {
      {
        std::vector<ConnectionPtr> back;
        {
          // Swapped out so that the lock is released before take_in, which may lock the same mutex
          // in dispatch.
          std::lock_guard lock(mutex);
          back.swap(returned);
        }
        for (auto& c : back) take_in(std::move(c));
      }

      fds.clear();
      auto now = Clock::now();
      bool accepting = now >= accept_paused_until;
      // The order is relied on below: slot 0 is the eventfd, slot 1 the listening socket (or -1,
      // which poll skips) and slot i + 2 the connection idle[i].
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
      auto next = Clock::time_point::max();
      for (const auto& c : idle) {
        fds.push_back({c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      if (!accepting) next = std::min(next, accept_paused_until);
      int timeout = -1;
      // Rounded up, since 0.4 ms cut to 0 would make poll return at once and spin until the
      // deadline. The lower clamp matters because poll takes a negative timeout as endless.
      if (next != Clock::time_point::max())
        timeout = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60'000));
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (stopping) break;

      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
      }
      now = Clock::now();
      // Read what arrived, hand whole heads to the workers, close the expired.
      std::vector<ConnectionPtr> still;
      // The order of the tests counts: a whole head is dispatched even when its deadline has just
      // passed or the buffer has outgrown kMaxHead.
      for (std::size_t i = 0; i < idle.size(); ++i) {
        auto& c = idle[i];
        short ev = fds[i + 2].revents;
        bool open = true;
        if (ev & (POLLIN | POLLHUP | POLLERR)) open = read_some(*c);
        if (!open) {
          close_connection(std::move(c));
        } else if (head_end(c->buffer) != std::string_view::npos) {
          dispatch(std::move(c));
        } else if (c->buffer.size() >= kMaxHead) {
          refuse(std::move(c), 431);
        } else if (c->deadline <= now) {
          close_connection(std::move(c));
        } else {
          still.push_back(std::move(c));
        }
      }
      // Entries moved away are left null in the old list, so it is replaced before accept_all,
      // whose evict reads through `idle`.
      idle.swap(still);
      if (fds[1].revents) accept_all();
    }
    for (auto& c : idle) close_connection(std::move(c));
    idle.clear();
  }

  // A connection back from a worker, or a new one.
  void take_in(ConnectionPtr c) {
    // The start of a next request may have been read along with the last one; poll would not
    // report those bytes again, so the buffer is checked first.
    if (head_end(c->buffer) != std::string_view::npos) {
      dispatch(std::move(c));
    } else {
      idle.push_back(std::move(c));
    }
  }

  // False when the client closed or the connection failed.
  bool read_some(Connection& c) {
    char buf[4096];
    // The last read can overshoot the limit: from 16383 bytes it may add 4096 and end at 20479.
    while (c.buffer.size() < kMaxHead) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.buffer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }

  void dispatch(ConnectionPtr c) {
    {
      std::lock_guard lock(mutex);
      ready.push_back(std::move(c));
    }
    work.notify_one();
  }

  // A short answer tried once without waiting, then the connection closed.
  void refuse(ConnectionPtr c, int status) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason(status));
    [[maybe_unused]] auto n = ::send(c->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_connection(std::move(c));
  }

  void accept_all() {
    while (true) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The connection not yet accepted keeps the listening socket readable, so after an
        // eviction the next poll leads back here; with nothing to evict, only the pause keeps poll
        // from returning over and over.
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: make room from the idle, else wait a moment.
          if (!evict("")) accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      auto c = std::make_unique<Connection>(fd, text);
      c->deadline = Clock::now() + limits.head_timeout;
      if (!admit(*c)) continue;  // refused: closed by its destructor, never counted
      idle.push_back(std::move(c));
    }
  }

  // Counts `c` in, making room over a cap by closing the longest-idle
  // connection of the same client (or of anyone, over the overall cap).
  bool admit(const Connection& c) {
    // One eviction is enough for either cap, as only this thread raises the counts: a client at 32
    // of 32 drops to 31, and the second round admits the new connection. The lock is released
    // before evict, which takes it again through forget.
    for (int tries = 0; tries < 2; ++tries) {
      bool client_full, all_full;
      {
        std::lock_guard lock(mutex);
        auto it = open_by_peer.find(c.peer);
        client_full = it != open_by_peer.end() && it->second >= limits.per_client;
        all_full = open >= limits.max_connections;
        if (!client_full && !all_full) {
          ++open;
          ++open_by_peer[c.peer];
          return true;
        }
      }
      if (!evict(client_full ? c.peer : "")) return false;
    }
    return false;
  }

  // Closes the idle connection of `peer` (of anyone when "") that has
  // waited longest; false when there is none.
  bool evict(const std::string& peer) {
    // The earliest deadline marks the longest wait, because each one is set to the current time
    // plus the same head_timeout.
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if ((peer.empty() || (*it)->peer == peer) && (oldest == idle.end() || (*it)->deadline < (*oldest)->deadline))
        oldest = it;
    if (oldest == idle.end()) return false;
    close_connection(std::move(*oldest));
    idle.erase(oldest);
    return true;
  }

  // --- the workers ---

  void work_loop() {
    while (true) {
      ConnectionPtr c;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
      }
      if (answer(*c) && !stopping) {
        // Set before the hand-over, as the waiting thread may use the connection as soon as it is
        // in `returned`.
        c->deadline = Clock::now() + limits.head_timeout;
        {
          std::lock_guard lock(mutex);
          returned.push_back(std::move(c));
        }
        wake();
      } else {
        close_connection(std::move(c));
      }
    }
  }

  // Answers the head at the front of the connection's buffer; true when the
  // connection may carry another request.
  bool answer(Connection& c) {
    std::size_t end = head_end(c.buffer);
    ParsedHead parsed = parse_head(std::string_view(c.buffer).substr(0, end));
    // Bytes after the head stay as the start of a next request.
    c.buffer.erase(0, end);
    ++c.served;
    HttpResponse res;
    if (parsed.error) {
      res.status = parsed.error;
    } else {
      try {
        res = handler(parsed.request);
      } catch (...) {
        res = HttpResponse{};
        res.status = 500;
      }
    }
    // An announced body is not read, so on a kept connection its bytes would be taken for the next
    // head. `served` already counts this request, so with a limit of 1000 the thousandth answer
    // says close.
    bool keep = !parsed.error && parsed.keep_alive && !parsed.has_body && c.served < limits.requests_per_connection;
    std::uint64_t length = res.file ? res.length : res.body.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason(res.status));
    for (const auto& [name, value] : res.headers) head += fmt::format("{}: {}\r\n", name, value);
    head += fmt::format("Content-Length: {}\r\nConnection: {}\r\n\r\n", length, keep ? "keep-alive" : "close");
    if (!send_all(c.fd, head)) return false;
    if (parsed.request.method == "HEAD") return keep;
    bool sent = res.file ? send_file(c.fd, *res.file, res.offset, res.length) : send_all(c.fd, res.body);
    return sent && keep;
  }

  // Waits until `fd` can take more; false when the client read nothing for
  // the write timeout or the server stops.
  bool writable(int fd) {
    // The time starts anew on each call, and the senders call only when the socket is full, so it
    // limits one stall and not the whole transfer.
    auto until = Clock::now() + limits.write_timeout;
    while (!stopping) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // In slices, so a stop is seen soon.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
      if (r > 0) return (p.revents & (POLLERR | POLLHUP)) == 0;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      if (stopping) return false;
      // send may take only a part, so the loop cuts that off and tries the rest. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!writable(fd)) return false;
      } else if (!(n < 0 && errno == EINTR)) {
        return false;
      }
    }
    return true;
  }

  bool send_file(int fd, const FileBody& file, std::uint64_t offset, std::uint64_t length) {
    // sendfile advances this offset and leaves the file's own position alone, so several answers
    // can read one FileBody at once.
    auto at = static_cast<off_t>(offset);
    while (length > 0) {
      if (stopping) return false;
      ssize_t n = ::sendfile(fd, file.fd, &at, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
      } else if (n == 0) {
        return false;  // the file shrank: the promised length cannot be kept
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!writable(fd)) return false;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }
};

LoopbackServer::LoopbackServer(Handler handler, Limits limits) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.handler = std::move(handler);
  s.limits = limits;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays 0, so bind picks a free port, which getsockname then reads back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw Error::message("could not open a local port for media");
  s.port = ntohs(addr.sin_port);
  s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wake_fd < 0) throw Error::message("could not open a local port for media");
  // The threads start last, when the descriptors and limits they read are set. They refer to the
  // State on the heap, which has to outlive them.
  s.waiter = std::thread([&s] { s.wait_loop(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s.limits.workers); ++i)
    s.workers.emplace_back([&s] { s.work_loop(); });
}

// Must not run on one of the server's own threads, for instance inside the handler, as it joins
// them all.
LoopbackServer::~LoopbackServer() {
  State& s = *state_;
  {
    // Under the lock: a worker that has just found nothing to do and is about
    // to wait would otherwise miss both the flag and the notification.
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.wake();
  s.work.notify_all();
  s.waiter.join();
  for (auto& w : s.workers) w.join();
  // A worker may have added to `returned` after the waiting thread ended. What is left is
  // destroyed directly, since close_connection would lock the mutex held here.
  std::lock_guard lock(s.mutex);
  s.ready.clear();
  s.returned.clear();
}

int LoopbackServer::port() const { return state_->port; }

}  // namespace varnelle::shell
