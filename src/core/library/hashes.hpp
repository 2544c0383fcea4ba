// Input hashes: the SHA-256 of a file as 64 lowercase hex digits, and the
// per-film hash cache (".work/hashes.json", compact) keyed by name, size and
// modification time, so an unchanged input is never read twice.
// Thread-safe; two misses in one film at once may each rewrite the cache,
// and the later write wins (the lost entry is computed again next time).
// Each cache file is parsed again only when it changes (file_cache); the
// parsed copies stay in memory for the rest of the run.
#pragma once
#include <sys/stat.h>
#include <filesystem>
#include <string>

namespace varnelle::manifest {

// The file's hash through its film's cache. Only a file that lies directly in
// a film folder (one that holds film.json) uses the cache. Throws Error::io.
std::string hash_file(const std::filesystem::path& path);

// The same for a file directly in a film folder whose metadata (`st`,
// following links) the caller has just read: listing a film looks at each
// file once.
std::string hash_film_file(const std::filesystem::path& path, const struct stat& st);

// The file's hash, computed afresh. Throws Error::io.
std::string hash_bytes(const std::filesystem::path& path);

// A small file's bytes and their hash from one read: a job parses these very
// bytes and records this hash, so no edit falls between what it read and
// what it says it read. Throws Error::io.
struct Read {
  std::string bytes;
  std::string hash;
};
Read read_hashed(const std::filesystem::path& path);

}  // namespace varnelle::manifest
