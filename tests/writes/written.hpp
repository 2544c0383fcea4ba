// The writes of a studio process as the search counts them: one write point
// per landing in the library or the configuration folder, a rename or a
// flush that no rename follows, so the flush, rename and folder flush of one
// atomic write make one point. Fed every disk call before it reaches the
// disk (DiskCalls::watch), it can copy the folders as a kill just before each
// write would leave them, and says at which write a call is.
// Used by one studio process; the watch runs one call at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/disk_calls.hpp"

namespace varnelle::testing::writes {

// Copies the folder `from` to `to` (which must not exist) with its times,
// modes and links, as the file system holds them; nothing when `from` is
// missing. Starts no process by forking.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

class Written {
 public:
  Written(std::filesystem::path library, std::filesystem::path config, std::filesystem::path film);

  // Where to keep a copy of both folders just before each write: the
  // folders "<n>/library" and "<n>/config". None: no copies.
  std::optional<std::filesystem::path> snapshots;
  // The writes to keep a copy before; none: every write.
  std::function<bool(std::size_t i)> snapshot_at;
  // Called as write i begins, before its first call reaches the disk, with
  // the file that call is about (as file() names it): the temporary file of
  // an atomic write.
  std::function<void(std::size_t i, const std::string& file)> at_write;

  void see(const DiskCall& call);

  // The writes so far in order: {"file", "first", "how", "at"}: the file it
  // lands, the file its first call is about, "rename", "flush" or "write" (a
  // flush, then a rename), and when it began, in nanoseconds of the steady
  // clock (the machine's, which a fake service's times compare with).
  json::Value list() const;

  // A path as the search names it: relative to the film folder, else
  // "library/…" or "config/…".
  std::string file(const std::filesystem::path& path) const;

 private:
  bool inside(const std::filesystem::path& path) const;

  std::filesystem::path library_, config_, film_;
  struct Write {
    std::string file;
    std::string first;
    std::string how;
    std::int64_t at = 0;
  };
  std::vector<Write> writes_;
  std::map<std::string, std::size_t> flushed_;  // a flushed file, to the write its rename will land
};

}  // namespace varnelle::testing::writes
