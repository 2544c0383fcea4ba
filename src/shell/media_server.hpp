// Local media for the page: a loopback HTTP server that serves files inside
// the folders opened to the page, so <video> and <audio> can play and seek
// (the web view cannot stream media from a custom scheme).
// Bound to 127.0.0.1 on a free port; every address starts with a random
// per-run token; GET and HEAD only, with byte ranges. A file is served only
// when its canonical path lies inside an allowed folder, so neither ".." nor
// a link can leave the scope. The scope starts empty and only grows.
// One range at a time: an end past the file (or one too large to hold) is
// cut to the file's end, and a Range header that cannot be read, or that
// asks for several ranges, is ignored and the whole file served.
// Clients that hold connections open or send slowly do not keep others
// waiting (see LoopbackServer).
// Thread-safe: allow() may be called from any thread while serving.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/loopback_server.hpp"

namespace varnelle::shell {

// The set of folders whose files the page may load.
class MediaScope {
 public:
  // Opens `dir` and everything below it. Answers the error text when the
  // folder cannot be allowed, nothing on success.
  std::optional<std::string> allow(const std::filesystem::path& dir);
  // The canonical file to serve for `path`, or none when it is outside the
  // scope, missing or not a regular file.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

class MediaServer {
 public:
  // Starts serving at once on a thread of its own; throws Error::message
  // when no loopback port can be bound. Pages of `page_origin` (the app's
  // own) may also read the media from scripts, to draw frames on a canvas.
  explicit MediaServer(std::string page_origin = "", LoopbackLimits limits = {});
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  MediaScope& scope() { return scope_; }
  int port() const { return server_.port(); }
  const std::string& token() const { return token_; }
  // The address of `path` (absolute) as the page computes it.
  std::string url_of(const std::filesystem::path& path) const;

 private:
  HttpResponse answer(const HttpRequest& req) const;

  MediaScope scope_;
  std::string token_;
  std::string origin_;
  // Last: it answers from the members above until it is gone.
  LoopbackServer server_;
};

// A path's address form: each segment percent-encoded, '/' kept.
std::string encode_path(const std::string& path);

}  // namespace varnelle::shell
