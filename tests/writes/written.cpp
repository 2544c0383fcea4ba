#include "writes/written.hpp"

#include <chrono>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

namespace {

// Whether every complaint of cp is of a file that went while it copied: a
// program the studio started (yt-dlp, ffmpeg) works on in its folders while
// the studio stands at a write, and a kill then would find them without it.
bool only_vanished(const std::string& err) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string_view line(err.data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    ++lines;
    if (!line.ends_with("No such file or directory")) return false;
  }
  return lines > 0;
}

}  // namespace

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return;
  fs::create_directories(to.parent_path());
  // cp keeps the times, which the hash cache and the film's facts compare.
  const process::Output out = process::run({"/bin/cp", {"-a", "--", from.string(), to.string()}, {}, {}});
  if (out.success() || only_vanished(out.err)) return;
  throw Error::message("could not copy " + from.string() + ": " + out.reason());
}

Written::Written(fs::path library, fs::path config, fs::path film)
    : library_(std::move(library)), config_(std::move(config)), film_(std::move(film)) {}

bool Written::inside(const fs::path& path) const {
  const auto under = [&](const fs::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  return under(library_) || under(config_);
}

std::string Written::file(const fs::path& path) const {
  for (const auto& [root, prefix] : {std::pair{film_, ""}, std::pair{library_, "library/"}, std::pair{config_, "config/"}}) {
    const auto rel = path.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return prefix + rel.string();
  }
  return path.string();
}

void Written::see(const DiskCall& call) {
  if (call.kind == DiskCall::Kind::FlushFolder) return;
  if (call.kind == DiskCall::Kind::Rename) {
    // The landing of a write whose data was flushed just before.
    if (const auto it = flushed_.find(call.path); it != flushed_.end()) {
      writes_[it->second].file = file(call.to);
      writes_[it->second].how = "write";
      flushed_.erase(it);
      return;
    }
  }
  const fs::path& lands = call.kind == DiskCall::Kind::Rename ? call.to : call.path;
  if (!inside(lands)) return;
  const std::size_t i = writes_.size();
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  writes_.push_back({file(lands), file(call.path), call.kind == DiskCall::Kind::Rename ? "rename" : "flush", at});
  if (call.kind == DiskCall::Kind::FlushData) flushed_[call.path] = i;
  if (snapshots && (!snapshot_at || snapshot_at(i))) {
    copy_tree(library_, *snapshots / std::to_string(i) / "library");
    copy_tree(config_, *snapshots / std::to_string(i) / "config");
  }
  if (at_write) at_write(i, writes_.back().first);
}

json::Value Written::list() const {
  json::Value out = json::Value::array();
  for (const Write& w : writes_) out.push_back({{"file", w.file}, {"first", w.first}, {"how", w.how}, {"at", w.at}});
  return out;
}

}  // namespace varnelle::testing::writes
