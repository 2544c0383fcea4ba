/*
 * Checks the map of brotli-packed page files from both ends. The first test walks the built page's
 * directory and compares each regular file with what find_asset unpacks from the real map. The
 * others hand serve_asset small maps of their own, so they need no build output.
 */
#ifdef VARNELLE_SHELL_TESTS
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace varnelle::shell {
namespace {
namespace fs = std::filesystem;

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
  // resize cuts to.
  std::size_t size = out.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, TheCarriedPageIsTheBuiltPage) {
  // Every file of the page's build output is in the map, byte for byte.
  fs::path dist = VARNELLE_WEB_DIST;
  // Stays 0 when the directory does not exist, so the last check then requires an empty map.
  std::size_t files = 0;
  if (fs::is_directory(dist)) {
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
      if (!e.is_regular_file()) continue;
      ++files;
      // generic_string gives forward slashes on every platform, as the map's keys have.
      std::string path = "/" + fs::relative(e.path(), dist).generic_string();
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), {}};
      auto found = find_asset(web_assets(), path);
      ASSERT_TRUE(found) << path;
      EXPECT_EQ(*found, bytes) << path;
    }
  }
  EXPECT_EQ(web_assets().size(), files);
}

TEST(Assets, ServesFromTheMapOnly) {
  const std::string page = "<!doctype html><title>Varnelle</title>";
  const std::string script(5000, ';');
  std::string packed_page = compress(page), packed_script = compress(script);
  // The entries only point into the packed strings, which must stay alive and unchanged while the
  // map is used.
  const std::vector<EmbeddedAsset> map = {
      {"/index.html", reinterpret_cast<const unsigned char*>(packed_page.data()), packed_page.size(), page.size()},
      {"/assets/index-abc.js", reinterpret_cast<const unsigned char*>(packed_script.data()), packed_script.size(),
       script.size()},
  };
  struct Case { const char* path; int status; std::string body; const char* mime; };
  const Case cases[] = {
      {"/", 200, page, "text/html; charset=utf-8"},
      {"/index.html", 200, page, "text/html; charset=utf-8"},
      {"/index.html?v=2#top", 200, page, "text/html; charset=utf-8"},
      {"/assets/index-abc.js", 200, script, "text/javascript; charset=utf-8"},
      {"/assets/index-missing.js", 404, "", "text/plain"},
      {"/../CMakeLists.txt", 404, "", "text/plain"},
      {"/etc/passwd", 404, "", "text/plain"},
  };
  for (const auto& c : cases) {
    AssetReply reply = serve_asset(map, c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.mime, c.mime) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.path;
    }
  }
}

TEST(Assets, ADamagedAssetIsNotServed) {
  const unsigned char junk[] = {1, 2, 3, 4};
  // The path is found, but four bytes that do not unpack to the stated 100 give the same 404 as a
  // missing file.
  const std::vector<EmbeddedAsset> map = {{"/index.html", junk, sizeof junk, 100}};
  EXPECT_EQ(serve_asset(map, "/").status, 404);
}

}  // namespace
}  // namespace varnelle::shell
#endif
