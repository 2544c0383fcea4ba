// The page, carried in the program: a map from path to brotli-compressed
// bytes, generated at build time from the page's build output. Requests are
// answered from this map only; a path that is not in it is a 404, never a
// file read from disk.
// Thread-safe: the map is constant.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnelle::shell {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-abc.js", …
  const unsigned char* data;
  std::size_t size;  // compressed
  std::size_t original_size;
};

// The page this program carries; defined by the generated source that is
// linked in (the real page, or a stand-in page in the end-to-end tests).
std::span<const EmbeddedAsset> web_assets();

struct AssetReply {
  int status;  // 200 or 404
  std::string mime;
  std::string body;
};

// Decompresses one asset; none when `path` is not in `assets`.
std::optional<std::string> find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// What the page's scheme answers for a request path ("/" is the document;
// a query or fragment is ignored).
AssetReply serve_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);

// The content type of a page file, from its extension.
std::string mime_type(std::string_view path);

}  // namespace varnelle::shell
