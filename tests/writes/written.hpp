// The writes of a studio process as the search counts them: one write point
// per landing in the library or the configuration folder, a rename or a
// flush that no rename follows, so the flush, rename and folder flush of one
// atomic write make one point; and a removal, where the DiskCalls sees them. Fed every disk call before it reaches the
// disk (DiskCalls::watch), it can copy the folders as a kill just before each
// write would leave them (the process and all it started stand still
// meanwhile), and says at which write a call is.
// Used by one studio process; the watch runs one call at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "support/disk_calls.hpp"

namespace varnelle::testing::writes {

// Copies the folder `from` to `to` (which must not exist) with its times,
// modes and links, as the file system holds them; nothing when `from` is
// missing. For folders nothing writes in meanwhile. Starts no process by
// forking.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies each folder (from, to) as copy_tree does, as a kill of this
// process now would leave it: this process, every thread of it, and all it
// started stand still while the copies are made (by varnelle_write_snapshot,
// beside this test program).
void copy_still(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& folders);

// What the library tells a studio that opens it, as the start-up sweep
// leaves it: every file by its path relative to `library` (a job's record
// and a full dub's state without their times, a note of a paid answer as
// asked by its words, any other file by its digest), but a writer's
// temporary file and a lock's file, which hold nothing a start reads.
json::Value told(const std::filesystem::path& library);

class Written {
 public:
  Written(std::filesystem::path library, std::filesystem::path config, std::filesystem::path film);

  // Where to keep a copy of both folders just before each write: the
  // folders "<n>/library" and "<n>/config". None: no copies.
  std::optional<std::filesystem::path> snapshots;
  // Where to keep what each write lands: the file "<i>" holds the bytes
  // write i flushed or renamed into place. None: nothing is kept.
  std::optional<std::filesystem::path> landed;
  // The writes to keep a copy before, by their key; none: every write.
  std::function<bool(const std::string& key)> snapshot_at;
  // Called as write i begins, before its first call reaches the disk, with
  // the file that call is about (as file() names it): the temporary file of
  // an atomic write.
  std::function<void(std::size_t i, const std::string& file)> at_write;

  void see(const DiskCall& call);

  // The writes so far in order: {"file", "first", "how", "at", "thread",
  // "key"}: the file it lands, the file its first call is about, "rename",
  // "flush", "write" (a flush, then a rename) or "remove", when it began, in
  // nanoseconds of the steady clock (the machine's, which a fake service's
  // times compare with), the thread that made it, as a number no other live
  // thread has, and its key.
  json::Value list() const;

  // A path as the search names it: relative to the film folder, else
  // "library/…" or "config/…".
  std::string file(const std::filesystem::path& path) const;

 private:
  bool inside(const std::filesystem::path& path) const;
  void keep_landed(std::size_t i, const DiskCall& call) const;

  std::filesystem::path library_, config_, film_;
  struct Write {
    std::string file;
    std::string first;
    std::string how;
    std::int64_t at = 0;
    std::uint64_t thread = 0;
    // The write's name in every clean run of its scenario, whichever turns
    // writers on two threads took: the file its first call is about, with
    // "#" for each run of digits (a process's number in a temporary name)
    // and of 8 or more hexadecimal digits (a job's id, made of paths that
    // differ from run to run), and for a temporary name's six random letters
    // and digits after "-" or "." that end a name; and how many writes to
    // such a file began before it.
    std::string key;
  };
  std::vector<Write> writes_;
  std::map<std::string, std::size_t> flushed_;  // a flushed file, to the write its rename will land
  std::map<std::string, std::size_t> seen_;     // how many writes began at files of each key
};

}  // namespace varnelle::testing::writes
