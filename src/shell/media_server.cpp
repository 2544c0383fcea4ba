/*
 * Answers GET and HEAD requests for local files, whole or as one byte range, when the path carries
 * the server's token and the file lies in an allowed directory. `answer` cuts off the token, has
 * MediaScope turn the rest into a canonical path, opens that file and leaves the sending to
 * LoopbackServer. url_of builds the matching address, so its layout and the checks in `answer`
 * have to change together. The directory list is shared between threads under the scope's mutex.
 */
#include "shell/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/error.hpp"
#include "platform/http.hpp"
#include "shell/secret.hpp"

namespace varnelle::shell {
namespace fs = std::filesystem;

namespace {

// True when `path` is `dir` or lies below it (both canonical).
bool inside(const fs::path& path, const fs::path& dir) {
  // Compared name by name and not as text, so "/a/bc" does not count as inside "/a/b".
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the trailing separator of "/a/b/"
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The part of a file one Range header asks for.
struct Part {
  enum Kind { Whole, Range, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0, last = 0;
};

// Digits as a number; a number too large to hold reads as the largest.
std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so nothing wraps: after 1844674407370955161 a 5 still fits
    // exactly, a 6 gives the largest value, and further digits keep it there.
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range of a file
// of `size` bytes. Anything else is read as no Range at all.
Part part_of(std::string_view header, std::uint64_t size) {
  auto trimmed = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  header = trimmed(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos) return {};
  std::string unit(trimmed(header.substr(0, eq)));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view spec = trimmed(header.substr(eq + 1));
  auto dash = spec.find('-');
  if (unit != "bytes" || spec.find(',') != std::string_view::npos || dash == std::string_view::npos) return {};
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {  // the last N bytes
    auto suffix = number(b);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {Part::Unsatisfiable};
    // Of 1000 bytes, "-200" gives 800 to 999 and "-5000" gives 0 to 999. An empty file is turned
    // away above, as size - 1 would wrap.
    return {Part::Range, size > *suffix ? size - *suffix : 0, size - 1};
  }
  auto first = number(a);
  auto last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(b);
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return {Part::Unsatisfiable};
  // An open end reads as the largest number and is cut to the last byte: "500-" of 1000 bytes
  // gives 500 to 999, while "1000-" is unsatisfiable.
  return {Part::Range, *first, std::min(*last, size - 1)};
}

}  // namespace

std::optional<std::string> MediaScope::allow(const fs::path& dir) {
  if (dir.empty() || !dir.is_absolute()) return fmt::format("{} is not an absolute path", dir.string());
  std::error_code ec;
  // A library folder that does not exist yet is allowed as it will be made.
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) return fmt::format("{}: {}", dir.string(), ec.message());
  std::lock_guard lock(mutex_);
  if (std::find(dirs_.begin(), dirs_.end(), canonical) == dirs_.end()) dirs_.push_back(canonical);
  return std::nullopt;
}

std::optional<fs::path> MediaScope::resolve(const fs::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links and ".." are resolved before the comparison, so a path is judged by where it leads. A
  // missing file has no canonical path and ends here.
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& dir : dirs_)
    if (inside(canonical, dir)) return canonical;
  return std::nullopt;
}

// The server starts its threads inside its own constructor, so a request may reach `answer` at
// once; the members it reads have to be declared before server_, as that order decides
// initialisation.
MediaServer::MediaServer(std::string page_origin, LoopbackLimits limits)
    : token_(random_token()),
      origin_(std::move(page_origin)),
      server_([this](const HttpRequest& req) { return answer(req); }, limits) {}

HttpResponse MediaServer::answer(const HttpRequest& req) const {
  HttpResponse res;
  res.status = 404;
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.headers.emplace_back("Allow", "GET, HEAD");
    return res;
  }
  // "/<token>/<absolute path>"
  const std::string_view path = req.path;
  // With a token of 4 characters the shortest path accepted is "/abcd/x", 4 + 3 = 7 long, with the
  // second slash at index 5. The length is tested first so that these indexes exist.
  if (path.size() < token_.size() + 3 || path[0] != '/' || path[token_.size() + 1] != '/' ||
      !same_secret(path.substr(1, token_.size()), token_))
    return res;
  auto file = scope_.resolve(fs::path(std::string(path.substr(token_.size() + 1))));
  if (!file) return res;
  auto open = std::make_shared<FileBody>(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (open->fd < 0 || ::fstat(open->fd, &st) != 0 || !S_ISREG(st.st_mode)) return res;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  if (!origin_.empty() && req.header("origin") == origin_) res.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  res.headers.emplace_back("Accept-Ranges", "bytes");
  res.headers.emplace_back("Cache-Control", "no-cache");
  Part part = req.has_header("range") ? part_of(req.header("range"), size) : Part{};
  if (part.kind == Part::Unsatisfiable) {
    res.status = 416;
    res.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return res;
  }
  res.headers.emplace_back("Content-Type", http::content_type_for(*file));
  res.file = std::move(open);
  if (part.kind == Part::Range) {
    res.status = 206;
    res.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", part.first, part.last, size));
    res.offset = part.first;
    // Both ends are included: 800 to 999 is 200 bytes.
    res.length = part.last - part.first + 1;
  } else {
    res.status = 200;
    res.length = size;
  }
  return res;
}

std::string MediaServer::url_of(const fs::path& path) const {
  // The path must be absolute, as its leading slash is the one `answer` expects after the token.
  return fmt::format("http://127.0.0.1:{}/{}{}", port(), token_, encode_path(path.string()));
}

std::string encode_path(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // A "?" or "#" has to be encoded, or parse_head would cut the path there. A space, 0x20,
    // becomes "%20" from its two halves 2 and 0.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace varnelle::shell
