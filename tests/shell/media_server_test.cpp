#ifdef VARNELLE_SHELL_TESTS
#include "shell/media_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/temp_home.hpp"

namespace varnelle::shell {
namespace {
namespace fs = std::filesystem;

std::string numbered_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A connection to the server made by hand, to misbehave with.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or 5 s pass).
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // True when the server has closed the connection (within 5 s).
  // (A reset counts: a connection closed before the server read what it
  // sent is reset rather than ended.)
  bool closed_by_server() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A library folder that is allowed, with a film in it, and a folder that is not.
struct Folders {
  fs::path root = varnelle::testing::temp_dir("media");
  fs::path library = root / "Library";
  fs::path film = library / "My Film" / "clip one.mp4";
  fs::path secret = root / "Private" / "secret.mp4";
  Folders() {
    write(film, numbered_bytes(1000));
    write(secret, "secret");
    fs::create_symlink(secret, library / "link-out.mp4");
    fs::create_symlink(film, library / "link-in.mp4");
    fs::create_directories(library / "empty");
  }
};

TEST(MediaServer, ServesOnlyFilesInsideAllowedFolders) {
  Folders f;
  MediaServer server;
  ASSERT_FALSE(server.scope().allow(f.library));
  httplib::Client client("127.0.0.1", server.port());
  const std::string base = "/" + server.token();

  struct Case { const char* name; std::string path; int status; };
  const Case cases[] = {
      {"a film inside", base + encode_path(f.film.string()), 200},
      {"a link that stays inside", base + encode_path((f.library / "link-in.mp4").string()), 200},
      {"a file in another folder", base + encode_path(f.secret.string()), 404},
      {"dot-dot out of the folder", base + encode_path((f.library / ".." / "Private" / "secret.mp4").string()), 404},
      {"encoded dot-dot", base + encode_path(f.library.string()) + "/%2E%2E/Private/secret.mp4", 404},
      {"a link out of the folder", base + encode_path((f.library / "link-out.mp4").string()), 404},
      {"a folder", base + encode_path((f.library / "empty").string()), 404},
      {"a missing file", base + encode_path((f.library / "none.mp4").string()), 404},
      {"a wrong token", "/0123456789abcdef" + encode_path(f.film.string()), 404},
      {"no token", encode_path(f.film.string()), 404},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.name;
    }
  }
  auto ok = client.Get(base + encode_path(f.film.string()));
  EXPECT_EQ(ok->body, numbered_bytes(1000));
  EXPECT_EQ(ok->get_header_value("Content-Type"), "video/mp4");
}

TEST(MediaServer, AnswersByteRangesForSeeking) {
  Folders f;
  MediaServer server;
  server.scope().allow(f.library);
  httplib::Client client("127.0.0.1", server.port());
  const std::string path = "/" + server.token() + encode_path(f.film.string());
  const std::string all = numbered_bytes(1000);

  struct Case { const char* range; int status; std::string body; std::string content_range; };
  const Case cases[] = {
      {"bytes=10-19", 206, all.substr(10, 10), "bytes 10-19/1000"},
      {"bytes=990-", 206, all.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, all.substr(995), "bytes 995-999/1000"},
      {"bytes=0-", 206, all, "bytes 0-999/1000"},
      {"BYTES = 10-19", 206, all.substr(10, 10), "bytes 10-19/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
      {"bytes=99999999999999999999-", 416, "", "bytes */1000"},
      {"bytes=-0", 416, "", "bytes */1000"},
      // An end past the file, or one too large to hold, stops at the file's end.
      {"bytes=990-5000", 206, all.substr(990), "bytes 990-999/1000"},
      {"bytes=0-99999999999999999999999", 206, all, "bytes 0-999/1000"},
      {"bytes=-99999999999999999999999", 206, all, "bytes 0-999/1000"},
      {"bytes=-5000", 206, all, "bytes 0-999/1000"},
      // What cannot be read, or asks for several parts, is ignored.
      {"bytes=abc", 200, all, ""},
      {"bytes=5-2", 200, all, ""},
      {"bytes=-", 200, all, ""},
      {"bytes=0-1,5-6", 200, all, ""},
      {"items=0-10", 200, all, ""},
      {"bytes=1e3-", 200, all, ""},
  };
  for (const auto& c : cases) {
    auto res = client.Get(path, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body) << c.range;
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
  }

  auto head = client.Head(path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
  EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(head->body.empty());

  auto post = client.Post(path, "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_GE(post->status, 400);
}

TEST(MediaServer, RefusesBrokenTargetsAndAnswersRequestsInTurn) {
  Folders f;
  MediaServer server;
  server.scope().allow(f.library);
  const std::string path = "/" + server.token() + encode_path(f.film.string());

  struct Case { const char* name; std::string request; std::string status_line; };
  const Case cases[] = {
      {"an encoded NUL", "GET " + path + "%00.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"a raw NUL", "GET " + path + std::string(1, '\0') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"a broken escape", "GET " + path + "%4 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"an absolute address", "GET http://127.0.0.1" + path + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"another method", "DELETE " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 "},
      {"a body", "GET " + path + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 "},
      {"a head too long", "GET " + path + " HTTP/1.1\r\nX: " + std::string(20000, 'a'), "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    std::string reply = client.read_all();
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << c.name;
  }

  // Two requests sent at once are answered in turn on the one connection.
  RawClient client(server.port());
  client.send("GET " + path + " HTTP/1.1\r\nRange: bytes=0-2\r\n\r\n" + "HEAD " + path +
              " HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string both = client.read_all();
  EXPECT_EQ(both.find("HTTP/1.1 206 "), 0u) << both;
  EXPECT_NE(both.find("\r\n\r\nabcHTTP/1.1 200 "), std::string::npos) << both;
  EXPECT_NE(both.find("Content-Length: 1000\r\nConnection: close\r\n\r\n"), std::string::npos) << both;
  EXPECT_EQ(both.substr(both.size() - 4), "\r\n\r\n");
}

TEST(MediaServer, KeepsServingWhileOtherClientsHoldConnections) {
  Folders f;
  LoopbackLimits limits;
  limits.head_timeout = std::chrono::milliseconds(1500);
  MediaServer server("", limits);
  server.scope().allow(f.library);
  const std::string path = "/" + server.token() + encode_path(f.film.string());

  // Fifty idle connections and fifty that stop halfway through their request.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(held.back()->connected());
    if (i % 2) held.back()->send("GET " + path + " HTTP/1.1\r\nHost: 127");
  }
  // A player that asks now still gets its bytes, at once: far within the
  // time the held connections may idle.
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(1, 0);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get(path, {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, numbered_bytes(100));
  }
  // A client holds no more than its share: the longest-idle of its
  // connections made room for the ones above, and the rest are closed once
  // they have idled too long.
  for (auto& c : held) EXPECT_TRUE(c->closed_by_server());
}

// Stopping must not hang when it comes before a worker has begun to wait
// (the program stops its server on quit). A hang here shows as the suite's
// timeout.
TEST(MediaServer, StopsRightAfterStarting) {
  for (int i = 0; i < 100; ++i) MediaServer server;
}

TEST(MediaServer, ScopeStartsEmptyAndOnlyGrows) {
  Folders f;
  MediaServer server;
  httplib::Client client("127.0.0.1", server.port());
  const std::string path = "/" + server.token() + encode_path(f.film.string());
  EXPECT_EQ(client.Get(path)->status, 404);

  // A library folder that is made after it was allowed is served once it exists.
  fs::path later = f.root / "Later";
  EXPECT_FALSE(server.scope().allow(later));
  write(later / "a.wav", "RIFF");
  EXPECT_EQ(client.Get("/" + server.token() + encode_path((later / "a.wav").string()))->status, 200);

  EXPECT_FALSE(server.scope().allow(f.library));
  EXPECT_EQ(client.Get(path)->status, 200);
  EXPECT_TRUE(server.scope().allow("relative/folder"));
  EXPECT_TRUE(server.scope().allow(""));
}

TEST(MediaServer, TokenIsFreshPerRunAndPortIsLoopback) {
  MediaServer a, b;
  EXPECT_EQ(a.token().size(), 32u);
  EXPECT_NE(a.token(), b.token());
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.url_of("/x y/é.mp4"),
            "http://127.0.0.1:" + std::to_string(a.port()) + "/" + a.token() + "/x%20y/%C3%A9.mp4");
}

}  // namespace
}  // namespace varnelle::shell
#endif
