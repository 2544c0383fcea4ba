// The film manifest: film.json in a film folder names the film and keeps one
// record per file a tool wrote there (tool, time, settings, and the SHA-256
// of every input). Every read-change-write of one film's manifest holds that
// film's lock (keyed by its canonical folder), so two recorders lose nothing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/media/probe.hpp"
#include "core/tool.hpp"

namespace varnelle::manifest {

struct FileRecord {
  Tool tool = Tool::Imported;
  std::uint64_t made_at = 0;
  json::Value settings;                       // untyped: objects keep their keys in byte order
  std::map<std::string, std::string> inputs;  // input name (relative to the folder) → SHA-256
};

struct Manifest {
  std::uint32_t version = 1;
  std::string title;
  std::string stem;
  std::optional<std::string> source;
  std::optional<ffmpeg::MediaFacts> facts;
  std::uint64_t created_at = 0;
  std::map<std::string, FileRecord> files;
};

// Records as film.json holds them: fields in this order, source and facts
// written as null when absent, maps in byte order of their keys.
void to_json(json::Ordered& j, const FileRecord& record);
void to_json(json::Ordered& j, const Manifest& manifest);
// Adds the manifest's fields but its map of records to the object `j`, in
// the same order.
void add_fields(json::Ordered& j, const Manifest& manifest);
void read_record(const json::Reader& r, FileRecord& out);
void read_record(const json::Reader& r, Manifest& out);
// The manifest in the text of a film.json. Throws Error::json.
Manifest read_manifest(std::string text);

// Inputs as a job read them: each name (relative to the film folder) with
// the SHA-256 of the content the job read, taken when it read it.
using Hashes = std::map<std::string, std::string>;

// The hashes of `names` in `dir` as the files are now (hash_file); a name
// given twice keeps one entry. Throws the first Error::io.
Hashes hash_inputs(const std::filesystem::path& dir, const std::vector<std::string>& names);

// A job that reads its inputs in one run and records in a later one keeps
// what it read in its work folder `work` ("inputs.json"). Throws Error::io.
void keep_read(const std::filesystem::path& work, const Hashes& read);
// Everything keep_read kept in `work`; none without it (or a damaged file).
Hashes kept(const std::filesystem::path& work);
// What keep_read kept in `work` of each of `names`; a name it did not keep
// (each one without it: a job begun before inputs were kept, or a damaged
// file) as it is now in `dir`.
Hashes kept_read(const std::filesystem::path& work, const std::filesystem::path& dir,
                 const std::vector<std::string>& names);

// The first name of `now` (hashes of inputs as they are now) whose hash is
// not the one keep_read kept in `work`; none while each one is the same, or
// was not kept.
std::optional<std::string> changed_since_read(const std::filesystem::path& work, const Hashes& now);

// Holds the lock of one film folder (keyed by its canonical path) while alive.
std::unique_lock<std::mutex> lock_film(const std::filesystem::path& dir);

class Film {
 public:
  std::filesystem::path dir;  // as the caller gave it
  Manifest manifest;

  // Reads film.json in `dir`. Throws Error::io (unreadable) or Error::json.
  static Film open(const std::filesystem::path& dir);

  // Under the film's lock: opens the manifest, lets `change` edit it, saves
  // it. The way to change fields in place without undoing another change.
  static Film update(const std::filesystem::path& dir, const std::function<void(Film&)>& change);

  std::filesystem::path path(const std::string& name) const { return dir / name; }

  // Writes the whole manifest (pretty, no final newline). Throws Error::io.
  void save() const;

  // Records that `tool` made `name` from `inputs` (names relative to dir) with
  // `settings`, and saves. The inputs are hashed first; one that cannot be
  // hashed throws and nothing changes. Records that others saved since this
  // copy was opened are kept.
  void record(const std::string& name, Tool tool, json::Value settings, const std::vector<std::string>& inputs);

  // The same with the inputs as the job read them, so an input edited while
  // the job ran leaves `name` out of date. A job records what it read this
  // way, never the inputs as they stand when it ends.
  void record_read(const std::string& name, Tool tool, json::Value settings, Hashes inputs);

  // Takes the current hashes of the inputs of `name` as recorded, for every
  // record of the same tool made from the very same inputs, and saves.
  // No record of that name: saves unchanged. An input that cannot be hashed
  // throws and nothing changes.
  void accept(const std::string& name);

 private:
  void write_locked() const;
  std::map<std::string, FileRecord> saved_files_locked() const;
};

}  // namespace varnelle::manifest
