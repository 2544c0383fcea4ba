/*
 * Turns a process's disk calls into a numbered list of writes, and copies or sums up the folders
 * they land in. A flush or a lone rename adds a write, and flushed_ remembers each flushed path so
 * that its later rename completes that write instead of adding another. For a new write, see()
 * records the entry, keeps its bytes, copies the folders and then calls at_write, so the callback
 * finds the copies already made.
 */
#include "writes/written.hpp"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return;
  // Only the parent is made: were `to` there already, cp would put the copy inside it, under the
  // name of `from`.
  fs::create_directories(to.parent_path());
  // cp keeps the times, which the hash cache and the film's facts compare.
  const process::Output out = process::run({"/bin/cp", {"-a", "--", from.string(), to.string()}, {}, {}});
  if (out.success()) return;
  throw Error::message("could not copy " + from.string() + ": " + out.reason());
}

void copy_still(const std::vector<std::pair<fs::path, fs::path>>& folders) {
  // Found beside the running program, so the working directory does not matter.
  static const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "varnelle_write_snapshot";
  std::vector<std::string> args{std::to_string(::getpid())};
  for (const auto& [from, to] : folders) {
    args.push_back(from.string());
    args.push_back(to.string());
  }
  const process::Output out = process::run({helper, args, {}, {}});
  if (!out.success()) throw Error::message("could not copy the folders as a kill would leave them: " + out.reason());
}

json::Value told(const fs::path& library) {
  json::Value out = json::Value::object();
  std::error_code ec;
  // A library that cannot be opened sets ec, so the loop never runs and the result is an empty
  // object.
  for (auto it = fs::recursive_directory_iterator(library, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string rel = it->path().lexically_relative(library).string();
    if (rel.ends_with("tmp~") || rel.ends_with(".lock")) continue;
    const std::string bytes = read_text(it->path());
    // The leading slash asks for a folder above .work: "film/.work/jobs/x.json" is a record,
    // ".work/jobs/x.json" at the library's root is not.
    const bool record = (rel.find("/.work/jobs/") != std::string::npos && rel.ends_with(".json")) ||
                        rel.ends_with("/.work/chain.json");
    if (rel.ends_with(".asked")) {
      out[rel] = bytes;
      continue;
    }
    if (record) {
      try {
        json::Value value = json::parse(bytes);
        // Takes itself as an argument in order to recurse: {"at":5,"steps":[{"at":6,"n":1}]}
        // becomes {"steps":[{"n":1}]}.
        const auto timeless = [](auto& self, json::Value& v) -> void {
          if (v.is_object())
            for (const char* key : {"at", "updated_at"}) v.erase(key);
          if (v.is_structured())
            for (json::Value& inner : v) self(self, inner);
        };
        timeless(timeless, value);
        out[rel] = json::compact(value);
        continue;
      } catch (const Error&) {
        // Not a record that reads: its bytes tell.
      }
    }
    out[rel] = digest::sha256_hex(bytes).substr(0, 16);
  }
  return out;
}

Written::Written(fs::path library, fs::path config, fs::path film)
    : library_(std::move(library)), config_(std::move(config)), film_(std::move(film)) {}

bool Written::inside(const fs::path& path) const {
  // Compares the text of the paths alone, following no links: a sibling of the root gives "../x"
  // and is outside, the root itself gives "." and is inside.
  const auto under = [&](const fs::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  return under(library_) || under(config_);
}

std::string Written::file(const fs::path& path) const {
  // The film folder comes first, since a film inside the library would otherwise be named by its
  // longer "library/" path.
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
      // The write keeps its index, key, start time and first file from the flush; no second copy
      // is made.
      writes_[it->second].file = file(call.to);
      writes_[it->second].how = "write";
      flushed_.erase(it);
      return;
    }
  }
  // A removal (seen only where a search asks for them) is a write of its
  // own, but for a writer's temporary file given up, which held nothing yet,
  // a lock's file let go, which holds nothing a next start reads, and a
  // name that stands for nothing.
  if (call.kind == DiskCall::Kind::Remove) {
    std::error_code ec;
    // The erase stands first so that it runs for each removal, and a later rename from this path
    // cannot match an old flush.
    if (flushed_.erase(call.path) > 0 || call.path.ends_with("tmp~") || call.path.ends_with(".lock") ||
        !fs::exists(fs::symlink_status(call.path, ec)))
      return;
  }
  // A rename counts by where it lands: a file moved in is a write, one moved out is not.
  const fs::path& lands = call.kind == DiskCall::Kind::Rename ? call.to : call.path;
  if (!inside(lands)) return;
  const std::size_t i = writes_.size();
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // "film.km.S1.wav" and "film.km.S2.wav" both become "film.km.S#.wav"; the first to begin gets
  // "@0", the next "@1".
  std::string key = std::regex_replace(file(call.path), std::regex("[-.][A-Za-z0-9]{6}(?=/|$)|[0-9a-f]{8,}|[0-9]+"), "#");
  key += "@" + std::to_string(seen_[key]++);
  const char* how = call.kind == DiskCall::Kind::Rename   ? "rename"
                    : call.kind == DiskCall::Kind::Remove ? "remove"
                                                          : "flush";
  writes_.push_back({file(lands), file(call.path), how, at,
                     std::hash<std::thread::id>{}(std::this_thread::get_id()), key});
  if (landed) keep_landed(i, call);
  // A second flush of the same path takes over the entry, so the rename completes the latest write
  // and the earlier one stays a "flush".
  if (call.kind == DiskCall::Kind::FlushData) flushed_[call.path] = i;
  if (snapshots && (!snapshot_at || snapshot_at(key)))
    copy_still({{library_, *snapshots / std::to_string(i) / "library"},
                {config_, *snapshots / std::to_string(i) / "config"}});
  if (at_write) at_write(i, writes_.back().first);
}

void Written::keep_landed(std::size_t i, const DiskCall& call) const {
  fs::create_directories(*landed);
  std::error_code ec;
  if (call.kind == DiskCall::Kind::FlushData) {
    write_text(*landed / std::to_string(i), call.bytes);
  } else if (fs::is_regular_file(call.path, ec)) {
    // A rename with no flush before it: the file as it is about to land.
    fs::copy_file(call.path, *landed / std::to_string(i), fs::copy_options::overwrite_existing, ec);
  }
}

// A write whose rename has not come yet is listed as "flush", under its temporary name.
json::Value Written::list() const {
  json::Value out = json::Value::array();
  for (const Write& w : writes_)
    out.push_back({{"file", w.file}, {"first", w.first}, {"how", w.how}, {"at", w.at}, {"thread", w.thread}, {"key", w.key}});
  return out;
}

}  // namespace varnelle::testing::writes
