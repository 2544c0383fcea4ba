/*
 * Hashes files with SHA-256 and keeps the results per film folder. hash_file() goes straight to
 * hash_bytes() unless the file's folder holds film.json; then hash_film_file() builds a key from
 * name, size and modification time and looks it up in the folder's parsed cache. A miss reads the
 * file through hash_bytes(), replaces that name's old entries and writes the map back. Parsed maps
 * are shared and read-only, so the change is made on a copy.
 */
#include "core/library/hashes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/file_cache.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunk = 1 << 20;

// std::to_string takes no 128-bit value. The digits come out lowest first, so each one goes in at
// the front.
std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

bool holds_manifest(const fs::path& dir) {
  struct stat st {};
  // A bare file name has an empty parent path, which stands for the current folder.
  const fs::path m = (dir.empty() ? fs::path(".") : dir) / "film.json";
  return ::stat(m.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using Cache = std::map<std::string, std::string>;

// A foreign cache counts as empty; text that does not parse throws.
Cache decode_cache(std::string text) {
  const auto j = json::parse(text);
  if (!j.is_object()) return {};
  Cache cache;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a string makes the whole cache foreign.
    if (!v.is_string()) return {};
    cache[k] = v.get<std::string>();
  }
  return cache;
}

// The hash caches as last read: listing a film's files looks up every
// input, and the file only changes when an input does.
file_cache::Cache<Cache>& read_caches() {
  static file_cache::Cache<Cache> caches;
  return caches;
}

// A missing, unreadable or foreign cache counts as empty.
std::shared_ptr<const Cache> read_cache(const fs::path& file) {
  static const auto empty = std::make_shared<const Cache>();
  auto cache = read_caches().get(file.native(), decode_cache);
  return cache ? cache : empty;
}

}  // namespace

std::string hash_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::last_os_error();
  digest::Sha256 sha;
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close(), which may change errno.
      const Error e = Error::last_os_error();
      ::close(fd);
      throw e;
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return sha.finish_hex();
}

Read read_hashed(const fs::path& path) {
  Read read{read_bytes(path), {}};
  read.hash = digest::sha256_hex(read.bytes);
  return read;
}

std::string hash_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error::last_os_error();
  if (!holds_manifest(path.parent_path())) return hash_bytes(path);
  return hash_film_file(path, st);
}

std::string hash_film_file(const fs::path& path, const struct stat& st) {
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  // A time before 1970 is negative and would wrap in the unsigned arithmetic of the key, so such a
  // file is hashed without the cache.
  const bool dated = st.st_mtim.tv_sec >= 0;
  if (!dated || name.empty() || !utf8::valid(name)) return hash_bytes(path);

  const unsigned __int128 mtime_ns =
      static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  // For a.wav, a size of 5 and a time of 1 s and 2 ns give "a.wav|5|1000000002".
  const std::string key = name + "|" + std::to_string(static_cast<std::uint64_t>(st.st_size)) + "|" + decimal(mtime_ns);

  const fs::path work = dir / ".work";
  const fs::path cache_file = work / "hashes.json";
  const auto saved = read_cache(cache_file);
  if (auto hit = saved->find(key); hit != saved->end()) return hit->second;

  std::string hash = hash_bytes(path);
  Cache cache = *saved;
  const std::string prefix = name + "|";
  // The keys are sorted, so this name's old entries lie together; the "|" in the prefix keeps
  // "a.wav" from taking the entries of "a.wav2".
  for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);) it = cache.erase(it);
  cache[key] = hash;

  // The cache only saves work: failing to write it never fails the hash.
  std::error_code ec;
  fs::create_directories(work, ec);
  if (!ec) {
    try {
      write_atomic(cache_file, json::compact(json::Value(cache)));
    } catch (const Error&) {
    }
  }
  return hash;
}

}  // namespace varnelle::manifest
