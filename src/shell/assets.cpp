/*
 * Answers page requests from a table of compressed assets held in memory. serve_asset turns a
 * request path into a table key, find_asset looks that key up and unpacks the bytes, and mime_type
 * labels the result. A missing path and an entry that fails to unpack both end as the same 404.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace varnelle::shell {

std::optional<std::string> find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  auto it = std::find_if(assets.begin(), assets.end(), [&](const EmbeddedAsset& a) { return path == a.path; });
  if (it == assets.end()) return std::nullopt;
  std::string out(it->original_size, '\0');
  // Holds the room available going in and the bytes written coming out, so an entry that unpacks
  // shorter than original_size is caught too.
  std::size_t out_size = out.size();
  auto* out_data = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(it->size, it->data, &out_size, out_data) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != it->original_size)
    return std::nullopt;  // a damaged build; answered as missing rather than as garbage
  return out;
}

AssetReply serve_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path) {
  // With no "?" or "#" the whole path is kept; "/?v=2" becomes "/" and then "/index.html".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  if (auto body = find_asset(assets, path)) return {200, mime_type(path), std::move(*body)};
  return {404, "text/plain", "Not found"};
}

std::string mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
  };

  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(path.substr(dot));
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace varnelle::shell
