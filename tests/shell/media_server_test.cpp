#ifdef VARNELLE_SHELL_TESTS
#include "shell/media_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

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
      {"bytes=1000-", 416, "", "bytes */1000"},
  };
  for (const auto& c : cases) {
    auto res = client.Get(path, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(res->body, c.body) << c.range;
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
