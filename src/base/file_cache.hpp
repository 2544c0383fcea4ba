// Files decoded once and kept while they stay as they are: what a reader made
// of a file's bytes, remembered by the file's path and checked against the
// file's stamp (device, inode, size, modification and change times to the
// nanosecond) on every use, so a change made by any process is seen at once,
// a file replaced by a rename (a new inode) included.
//
// Time stamps come from a coarse clock, some file systems keep whole seconds,
// and a write marks the file before its bytes land: a file rewritten in place
// with the same size soon after it was read could keep every stamp. So a file
// whose last change is less than `settle` old when it is read is never kept;
// it is read again on every use until it settles. The change time cannot be
// set back by anyone, so a later change always gives a file that was kept a
// stamp of its own.
//
// Thread-safe: lookups from any thread; kept values are immutable and shared.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"

namespace varnelle::file_cache {

// How long a file must have been left alone before what it holds is kept:
// the milliseconds in VARNELLE_FILE_SETTLE_MS, else 3 s, more than the two
// seconds of the coarsest time stamps in use. Tests set 0 to keep every file.
std::chrono::nanoseconds settle_time();

// What identifies one state of a file.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of `name` in the folder `dir_fd` (AT_FDCWD for a path), following
// a symbolic link; none when it cannot be read.
std::optional<Stamp> stamp_at(int dir_fd, const char* name);

// True when the file was last changed (written, renamed, its times set) at
// least `settle` before `read_at`, nanoseconds of the system clock.
bool settled(const Stamp& stamp, std::int64_t read_at, std::chrono::nanoseconds settle);

// The system clock in nanoseconds since 1970.
std::int64_t clock_ns();

// Values kept by key between whole listings, which forget what they no longer
// find: a listing starts a pass, every lookup marks what it finds, and the
// pass's end forgets the rest. Passes that overlap keep each other's values.
template <class V>
class Kept {
 public:
  // The value under `key`, marked as used by the passes running.
  std::optional<V> find(const std::string& key) {
    auto& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    auto found = shard.values.find(key);
    if (found == shard.values.end()) return std::nullopt;
    found->second.used = pass_.load();
    return found->second.value;
  }
  void put(const std::string& key, V value) {
    auto& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    shard.values.insert_or_assign(key, Slot{std::move(value), pass_.load()});
  }
  void erase(const std::string& key) {
    auto& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    shard.values.erase(key);
  }

  // Starts a pass and returns its number, for forget_unused_since() at its end.
  std::uint64_t start_pass() { return ++pass_; }
  // Forgets the values not looked up or put since `pass` started.
  void forget_unused_since(std::uint64_t pass) {
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      std::erase_if(shard.values, [&](const auto& slot) { return slot.second.used < pass; });
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      n += shard.values.size();
    }
    return n;
  }

 private:
  struct Slot {
    V value;
    std::uint64_t used = 0;
  };
  // Listings look files up from several threads at once: the values are
  // spread over locks of their own.
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Slot> values;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_of(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> pass_{0};
};

// What a file cache and a folder cache share: values kept by key with the
// stamp of the file or folder they were read from.
template <class T>
class Stamped {
 public:
  // Passes over everything the cache should hold, as Kept's.
  std::uint64_t start_pass() { return kept_.start_pass(); }
  void forget_unused_since(std::uint64_t pass) { kept_.forget_unused_since(pass); }
  std::size_t size() const { return kept_.size(); }

 protected:
  explicit Stamped(std::chrono::nanoseconds settle) : settle_(settle) {}

  // The value kept under `key` while its file still has `stamp`.
  std::optional<std::shared_ptr<const T>> kept(const std::string& key, const Stamp& stamp) {
    if (auto entry = kept_.find(key); entry && entry->stamp == stamp) return entry->value;
    return std::nullopt;
  }
  // Keeps what was read at `read_at_ns` from a file with `stamp`, if the file
  // had settled by then.
  void keep(const std::string& key, const Stamp& stamp, std::int64_t read_at_ns, std::shared_ptr<const T> value) {
    if (settled(stamp, read_at_ns, settle_))
      kept_.put(key, Entry{stamp, std::move(value)});
    else
      kept_.erase(key);
  }
  void forget(const std::string& key) { kept_.erase(key); }

 private:
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const T> value;
  };
  const std::chrono::nanoseconds settle_;
  Kept<Entry> kept_;
};

template <class T>
class Cache : public Stamped<T> {
 public:
  explicit Cache(std::chrono::nanoseconds settle = settle_time()) : Stamped<T>(settle) {}

  // What `decode(bytes)` makes of the file `name` in the folder `dir_fd`,
  // known here by `key` (its path: one key always names one file, decoded
  // the same way). Kept from an earlier call while the stamp is unchanged.
  // Null when the file cannot be read or `decode` throws an Error; a file
  // that reads but does not decode is remembered as such.
  template <class Decode>
  std::shared_ptr<const T> get(int dir_fd, const char* name, const std::string& key, Decode&& decode) {
    const std::int64_t read_at_ns = clock_ns();
    const auto stamp = stamp_at(dir_fd, name);
    if (!stamp) {
      this->forget(key);
      return nullptr;
    }
    if (auto value = this->kept(key, *stamp)) return *value;
    std::string bytes;
    try {
      // Read after the stamp was taken, the bytes are never older than it.
      bytes = read_bytes_at(dir_fd, name);
    } catch (const Error&) {
      this->forget(key);
      return nullptr;
    }
    std::shared_ptr<const T> value;
    try {
      value = std::make_shared<const T>(decode(std::move(bytes)));
    } catch (const Error&) {
      // Not what the reader expects: remembered as nothing, like a good file.
    }
    this->keep(key, *stamp, read_at_ns, value);
    return value;
  }

  // The same for a path.
  template <class Decode>
  std::shared_ptr<const T> get(const std::string& path, Decode&& decode) {
    return get(AT_FDCWD, path.c_str(), path, std::forward<Decode>(decode));
  }
};

// One entry of a folder as the folder's listing names it.
struct FolderEntry {
  std::string name;
  unsigned char type = 0;  // the listing's d_type: DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN…
  bool operator==(const FolderEntry&) const = default;
};
using FolderEntries = std::vector<FolderEntry>;

// Folders' entries, kept while the folder's own stamp is unchanged: making,
// removing or renaming an entry (a file replaced by a rename included) moves
// the folder's modification and change times, so one look at the folder
// tells whether its names are still the ones read. What is in the files is
// not: their own stamps say that. A folder changed within the settling time
// is read again on every use, as a file is.
class Folders : public Stamped<FolderEntries> {
 public:
  explicit Folders(std::chrono::nanoseconds settle = settle_time()) : Stamped(settle) {}

  // The entries of the folder `path`, without "." and "..", in the order the
  // file system gave them. Null when it cannot be opened. A listing that
  // fails partway gives what it read and is not kept.
  std::shared_ptr<const FolderEntries> get(const std::string& path);
};

}  // namespace varnelle::file_cache
