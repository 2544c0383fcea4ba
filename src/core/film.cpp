/*
 * Reads a film's film.json into a Manifest, checks it strictly, and writes it back whole. Writers
 * in this process take turns through one mutex per film folder, got from lock_film().
 * Film::update() rereads the file under that lock before changing it, while record() and accept()
 * reread only the file records and keep the rest of their own copy. The helpers whose names end in
 * _locked, and open(), take no lock themselves, because the mutex cannot be taken twice by one
 * thread.
 */
#include "core/film.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <set>

#include "core/error.hpp"
#include "core/hashes.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// --- record reading (to be replaced by the shared JSON layer) ---
json parse_strict(std::string_view text) {
  // One set of keys for each object now open, innermost last. So {"a":{"x":1},"b":{"x":2}} passes,
  // while {"a":1,"a":2} is refused; the parser alone would accept the repeat and keep one value.
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    else if (event == json::parse_event_t::object_end) seen.pop_back();
    else if (event == json::parse_event_t::key && !seen.empty()) {
      const auto key = parsed.get<std::string>();
      if (!seen.back().insert(key).second) throw Error::json("duplicate field `" + key + "`");
    }
    // True keeps the value; false would drop it from the result.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    throw Error::json(e.what());
  }
}

// Returns a reference into obj, so obj must outlive it. A key that is present but null passes here
// and is refused by the typed readers.
const json& need(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error::json(std::string("missing field `") + key + "`");
  return *it;
}

template <class T>
T unsigned_value(const json& v, const char* key) {
  // Also accepts a signed value that is not negative. A number written as 3.0 is a float and is
  // refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    throw Error::json(std::string("invalid type for `") + key + "`, expected an unsigned integer");
  const auto n = v.get<std::uint64_t>();
  // Checked before the cast, which would wrap: 4294967296 read as 32 bits would otherwise become
  // 0.
  if (n > std::numeric_limits<T>::max()) throw Error::json(std::string("number out of range for `") + key + "`");
  return static_cast<T>(n);
}

std::string string_value(const json& v, const char* key) {
  if (!v.is_string()) throw Error::json(std::string("invalid type for `") + key + "`, expected a string");
  return v.get<std::string>();
}

Tool tool_value(const json& v) {
  // Names match exactly, case included. A Tool missing from this table makes any manifest that
  // names it unreadable, since one bad record fails the whole file.
  static const std::pair<const char*, Tool> kNames[] = {
      {"imported", Tool::Imported}, {"download", Tool::Download}, {"transcribe", Tool::Transcribe},
      {"translate", Tool::Translate}, {"voice", Tool::Voice}, {"combine", Tool::Combine},
      {"split", Tool::Split}, {"publish", Tool::Publish}};
  const std::string name = string_value(v, "tool");
  for (const auto& [text, tool] : kNames)
    if (name == text) return tool;
  throw Error::json("unknown variant `" + name + "`");
}

FileRecord read_record(const json& j) {
  if (!j.is_object()) throw Error::json("invalid type: expected a file record");
  FileRecord r;
  r.tool = tool_value(need(j, "tool"));
  r.made_at = unsigned_value<std::uint64_t>(need(j, "made_at"), "made_at");
  // Settings are kept as whatever JSON they are, unchecked; when absent, the record keeps its
  // default.
  if (auto it = j.find("settings"); it != j.end()) r.settings = *it;
  if (auto it = j.find("inputs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Error::json("invalid type for `inputs`, expected a map");
    for (const auto& [k, v] : it->items()) r.inputs[k] = string_value(v, "inputs");
  }
  return r;
}

// --- the per-film locks ---
struct Locks {
  std::mutex mutex;
  // Entries are added and never removed, so a pointer to a film's mutex stays good after the map's
  // own lock is released.
  std::map<std::string, std::unique_ptr<std::mutex>> by_dir;
};

Locks& locks() {
  static Locks instance;
  return instance;
}

std::string read_file(const fs::path& path) {
  // Reads errno when called, so it must run before any other call that may change it.
  const auto fail = [] { return Error::io(std::error_code(errno, std::system_category())); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail();
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which could overwrite errno.
      const Error e = fail();
      ::close(fd);
      throw e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

ordered_json to_json(const FileRecord& r) {
  // Begun as an object so that a record without inputs is written as {} and not null.
  ordered_json inputs = ordered_json::object();
  for (const auto& [k, v] : r.inputs) inputs[k] = v;
  return ordered_json{{"tool", r.tool}, {"made_at", r.made_at}, {"settings", r.settings}, {"inputs", inputs}};
}

ordered_json to_json(const Manifest& m) {
  ordered_json files = ordered_json::object();
  for (const auto& [name, record] : m.files) files[name] = to_json(record);
  ordered_json j;
  j["version"] = m.version;
  j["title"] = m.title;
  j["stem"] = m.stem;
  // An absent source or facts is written as null, which read_manifest() takes the same as a
  // missing key, so both survive a save and a read.
  j["source"] = m.source ? ordered_json(*m.source) : ordered_json(nullptr);
  j["facts"] = m.facts ? *m.facts : ordered_json(nullptr);
  j["created_at"] = m.created_at;
  j["files"] = std::move(files);
  return j;
}

Manifest read_manifest(std::string_view text) {
  const json j = parse_strict(text);
  if (!j.is_object()) throw Error::json("invalid type: expected a film manifest");
  Manifest m;
  m.version = unsigned_value<std::uint32_t>(need(j, "version"), "version");
  m.title = string_value(need(j, "title"), "title");
  m.stem = string_value(need(j, "stem"), "stem");
  if (auto it = j.find("source"); it != j.end() && !it->is_null()) m.source = string_value(*it, "source");
  // Carries the value over into the ordered type that facts holds. Its keys arrive in alphabetical
  // order, because j sorts them.
  if (auto it = j.find("facts"); it != j.end() && !it->is_null()) m.facts = ordered_json::parse(it->dump());
  m.created_at = unsigned_value<std::uint64_t>(need(j, "created_at"), "created_at");
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Error::json("invalid type for `files`, expected a map");
    for (const auto& [name, record] : it->items()) m.files[name] = read_record(record);
  }
  return m;
}

std::unique_lock<std::mutex> lock_film(const fs::path& dir) {
  std::error_code ec;
  // Resolves links and dots in the part of the path that exists, so two spellings of one folder
  // share a mutex. If that fails, the absolute path tidied as text is used.
  fs::path key = fs::weakly_canonical(dir, ec);
  if (ec) key = fs::absolute(dir, ec).lexically_normal();
  auto& all = locks();
  std::mutex* film_mutex;
  {
    // Held only for the lookup. Waiting for the film's mutex happens after it is released, so one
    // busy film does not hold up the others.
    std::lock_guard guard(all.mutex);
    auto& slot = all.by_dir[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    film_mutex = slot.get();
  }
  return std::unique_lock(*film_mutex);
}

Film Film::open(const fs::path& dir) {
  Film film;
  film.dir = dir;
  film.manifest = read_manifest(read_file(dir / "film.json"));
  return film;
}

Film Film::update(const fs::path& dir, const std::function<void(Film&)>& change) {
  auto lock = lock_film(dir);
  Film film = open(dir);
  // Runs with the film's lock held, so it must not call save(), record(), accept() or update() for
  // the same folder, which would deadlock. If it throws, nothing is written.
  change(film);
  film.write_locked();
  return film;
}

// Writes this copy as it stands, file records included, without rereading; to change what is on
// disk now, use update().
void Film::save() const {
  auto lock = lock_film(dir);
  write_locked();
}

void Film::write_locked() const { write_atomic(dir / "film.json", to_json(manifest).dump(2)); }

// The records as saved now, so a record another task saved after this copy
// was opened is not undone; an unreadable film.json gives this copy's.
std::map<std::string, FileRecord> Film::saved_files_locked() const {
  try {
    return open(dir).manifest.files;
  } catch (const Error&) {
    return manifest.files;
  }
}

void Film::record(const std::string& name, Tool tool, json settings, const std::vector<std::string>& inputs) {
  std::map<std::string, std::string> hashed;
  // Inputs are hashed before the lock is taken, so large files do not keep other writers of this
  // film waiting.
  for (const auto& input : inputs) hashed[input] = hash_file(dir / input);
  FileRecord record{tool, now(), std::move(settings), std::move(hashed)};

  auto lock = lock_film(dir);
  // Only the file records are refreshed; the title, facts and other fields written are this
  // copy's.
  manifest.files = saved_files_locked();
  manifest.files[name] = std::move(record);
  write_locked();
}

void Film::accept(const std::string& name) {
  auto lock = lock_film(dir);
  auto files = saved_files_locked();
  // For a name with no record no hashes change, but the manifest is still written.
  if (auto found = files.find(name); found != files.end()) {
    const Tool tool = found->second.tool;
    // A copy, not a reference: the loop below also rewrites this record, and comparing with its
    // changed inputs would miss the matching records after it.
    const auto old_inputs = found->second.inputs;
    std::map<std::string, std::string> fresh;
    for (const auto& [input, _] : old_inputs) fresh[input] = hash_file(dir / input);
    // Records of the same tool with identical old inputs are renewed together. If two voice files
    // both list a.srt with hash h1 and it now hashes to h2, accepting either one gives both h2.
    for (auto& [_, record] : files)
      if (record.tool == tool && record.inputs == old_inputs) record.inputs = fresh;
  }
  manifest.files = std::move(files);
  write_locked();
}

}  // namespace varnelle::manifest
