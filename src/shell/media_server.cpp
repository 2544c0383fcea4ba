#include "shell/media_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/error.hpp"
#include "platform/http.hpp"
#include "shell/secret.hpp"

namespace varnelle::shell {
namespace fs = std::filesystem;

namespace {

// True when `path` is `dir` or lies below it (both canonical).
bool inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the trailing separator of "/a/b/"
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// One open file shared by the reads of one response.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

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
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& dir : dirs_)
    if (inside(canonical, dir)) return canonical;
  return std::nullopt;
}

MediaServer::MediaServer(std::string page_origin)
    : token_(random_token()), origin_(std::move(page_origin)), server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = "/" + token_ + "/";
    if (req.path.size() <= prefix.size() || req.path.compare(0, prefix.size(), prefix) != 0) {
      res.status = 404;
      return;
    }
    auto file = scope_.resolve(fs::path(req.path.substr(prefix.size() - 1)));
    if (!file) {
      res.status = 404;
      return;
    }
    auto open = std::make_shared<OpenFile>();
    open->fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (open->fd < 0 || ::fstat(open->fd, &st) != 0) {
      res.status = 404;
      return;
    }
    auto size = static_cast<std::size_t>(st.st_size);
    if (!origin_.empty() && req.get_header_value("Origin") == origin_)
      res.set_header("Access-Control-Allow-Origin", origin_);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-cache");
    if (!req.ranges.empty()) {
      auto [first, last] = req.ranges.front();
      bool suffix = first < 0;  // "bytes=-N": the last N bytes
      if ((!suffix && static_cast<std::size_t>(first) >= size) || (suffix && last <= 0) || size == 0) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
    }
    std::string type = http::content_type_for(*file);
    if (size == 0) {
      res.set_content("", type);
      return;
    }
    res.set_content_provider(size, type, [open](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      char buffer[64 * 1024];
      while (length > 0) {
        ssize_t n = ::pread(open->fd, buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
        if (n <= 0) return false;  // the file shrank or vanished: end the response
        if (!sink.write(buffer, static_cast<std::size_t>(n))) return false;
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
      }
      return true;
    });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw Error::message("could not open a local port for media");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the loop runs would be lost and the join would hang.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MediaServer::~MediaServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MediaServer::url_of(const fs::path& path) const {
  return fmt::format("http://127.0.0.1:{}/{}{}", port_, token_, encode_path(path.string()));
}

std::string encode_path(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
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
