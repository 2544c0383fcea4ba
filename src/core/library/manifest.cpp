/*
 * Loads, edits and saves the film.json of one film folder, and keeps the input hashes of a job in
 * its work folder. JSON comes in through read_record and goes out through to_json, and
 * write_locked does every write of film.json. Methods ending in `_locked` take no lock themselves:
 * the caller must already hold lock_film, because one thread cannot take the mutex twice.
 * Recording and accepting lock first, reload the saved records, edit those and then write.
 */
#include "core/library/manifest.hpp"

#include <memory>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "core/library/hashes.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;

namespace {

// The inputs a job read, in its work folder.
constexpr const char* kKeptRead = "inputs.json";

}  // namespace

void to_json(json::Ordered& j, const FileRecord& r) {
  json::Ordered inputs = json::Ordered::object();
  for (const auto& [name, hash] : r.inputs) inputs[name] = hash;
  j = json::Ordered{{"tool", r.tool}, {"made_at", r.made_at}, {"settings", r.settings}, {"inputs", std::move(inputs)}};
}

void add_fields(json::Ordered& j, const Manifest& m) {
  j["version"] = m.version;
  j["title"] = m.title;
  j["stem"] = m.stem;
  j["source"] = json::or_null(m.source);
  j["facts"] = json::or_null(m.facts);
  j["created_at"] = m.created_at;
}

void to_json(json::Ordered& j, const Manifest& m) {
  json::Ordered files = json::Ordered::object();
  for (const auto& [name, record] : m.files) files[name] = record;
  j = json::Ordered::object();
  add_fields(j, m);
  j["files"] = std::move(files);
}

void read_record(const json::Reader& r, FileRecord& out) {
  r.expect_object("struct FileRecord");
  out.tool = r.get<Tool>("tool");
  out.made_at = r.get<std::uint64_t>("made_at");
  // Settings and inputs may be missing, which gives null and an empty map; tool and made_at are
  // required.
  out.settings = r.get_or<json::Value>("settings", nullptr);
  out.inputs = r.get_or<std::map<std::string, std::string>>("inputs", {});
}

void read_record(const json::Reader& r, Manifest& out) {
  r.expect_object("struct Manifest");
  out.version = r.get<std::uint32_t>("version");
  out.title = r.get<std::string>("title");
  out.stem = r.get<std::string>("stem");
  out.source = r.get_optional<std::string>("source");
  out.facts = r.get_optional<ffmpeg::MediaFacts>("facts");
  out.created_at = r.get<std::uint64_t>("created_at");
  out.files = r.get_or<std::map<std::string, FileRecord>>("files", {});
}

std::unique_lock<std::mutex> lock_film(const fs::path& dir) { return lock_path(dir); }

Manifest read_manifest(std::string text) { return json::read<Manifest>(std::move(text)); }

Film Film::open(const fs::path& dir) {
  Film film;
  film.dir = dir;
  film.manifest = read_manifest(read_bytes(dir / "film.json"));
  return film;
}

Film Film::update(const fs::path& dir, const std::function<void(Film&)>& change) {
  auto lock = lock_film(dir);
  // Opened only once the lock is held, so `change` edits what was saved last. It must not call
  // save, record or accept on this film, as they would wait for the lock held here. If it throws,
  // nothing is written.
  Film film = open(dir);
  change(film);
  film.write_locked();
  return film;
}

void Film::save() const {
  auto lock = lock_film(dir);
  write_locked();
}

void Film::write_locked() const { write_atomic(dir / "film.json", json::pretty(json::Ordered(manifest))); }

// The records as saved now, so a record another task saved after this copy
// was opened is not undone; an unreadable film.json gives this copy's.
std::map<std::string, FileRecord> Film::saved_files_locked() const {
  try {
    return open(dir).manifest.files;
  } catch (const Error&) {
    return manifest.files;
  }
}

Hashes hash_inputs(const fs::path& dir, const std::vector<std::string>& names) {
  Hashes hashed;
  for (const auto& name : names) hashed[name] = hash_file(dir / name);
  return hashed;
}

void keep_read(const fs::path& work, const Hashes& read) {
  write_atomic(work / kKeptRead, json::compact(json::Value(read)));
}

Hashes kept(const fs::path& work) {
  try {
    return json::read<Hashes>(read_bytes(work / kKeptRead));
  } catch (const Error&) {
    return {};
  }
}

Hashes kept_read(const fs::path& work, const fs::path& dir, const std::vector<std::string>& names) {
  const Hashes as_read = kept(work);
  Hashes read;
  for (const std::string& name : names) {
    const auto found = as_read.find(name);
    // With a.srt kept as h1 and b.srt not kept, asking for both gives h1 for a.srt and a fresh
    // hash from `dir` for b.srt.
    read[name] = found != as_read.end() ? found->second : hash_file(dir / name);
  }
  return read;
}

std::optional<std::string> changed_since_read(const fs::path& work, const Hashes& now) {
  const Hashes as_read = kept(work);
  for (const auto& [name, hash] : now)
    if (const auto read = as_read.find(name); read != as_read.end() && read->second != hash) return name;
  return std::nullopt;
}

void Film::record(const std::string& name, Tool tool, json::Value settings, const std::vector<std::string>& inputs) {
  // The hashes are ready before record_read takes the film's lock, so reading large inputs does
  // not hold up other recorders.
  record_read(name, tool, std::move(settings), hash_inputs(dir, inputs));
}

void Film::record_read(const std::string& name, Tool tool, json::Value settings, Hashes inputs) {
  FileRecord record{tool, now(), std::move(settings), std::move(inputs)};

  auto lock = lock_film(dir);
  // Only the records are reloaded. Title, source and the other fields are written as this copy
  // holds them, so changes to those belong in update.
  manifest.files = saved_files_locked();
  manifest.files[name] = std::move(record);
  write_locked();
}

void Film::accept(const std::string& name) {
  auto lock = lock_film(dir);
  auto files = saved_files_locked();
  if (auto found = files.find(name); found != files.end()) {
    const Tool tool = found->second.tool;
    // A copy, because the loop below rewrites the record it came from while later ones must still
    // be compared with the old hashes. If two records of one tool hold en.srt at h1 and the file
    // now hashes to h2, both move to h2; a record holding h0 stays as it is.
    const auto old_inputs = found->second.inputs;
    std::map<std::string, std::string> fresh;
    for (const auto& [input, _] : old_inputs) fresh[input] = hash_file(dir / input);
    for (auto& [_, record] : files)
      if (record.tool == tool && record.inputs == old_inputs) record.inputs = fresh;
  }
  manifest.files = std::move(files);
  write_locked();
}

}  // namespace varnelle::manifest
