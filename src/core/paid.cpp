#include "core/paid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace varnelle::paid {
namespace fs = std::filesystem;

namespace {

// Answers whose file could not be written, by that file's path. The path
// holds the key of the request, so a held answer is only ever found again
// for the very request it answers.
struct Held {
  std::mutex mutex;
  std::map<fs::path, std::string> answers;
};

Held& held() {
  // Never destroyed: a job's thread may still keep an answer while the process exits.
  static Held* table = new Held;
  return *table;
}

fs::path held_key(const fs::path& file) { return file.lexically_normal(); }

void hold(const fs::path& file, std::string answer) {
  Held& t = held();
  const std::lock_guard lock(t.mutex);
  t.answers.insert_or_assign(held_key(file), std::move(answer));
}

std::optional<std::string> held_copy(const fs::path& file) {
  Held& t = held();
  const std::lock_guard lock(t.mutex);
  const auto it = t.answers.find(held_key(file));
  if (it == t.answers.end()) return std::nullopt;
  return it->second;
}

void release(const fs::path& file) {
  Held& t = held();
  const std::lock_guard lock(t.mutex);
  t.answers.erase(held_key(file));
}

void write(const fs::path& file, std::string_view answer) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error::io(ec);
  write_atomic(file, answer);
}

// Writes a held answer: its bytes, and whether it is written now. A write
// that fails keeps it held.
std::optional<std::pair<std::string, bool>> write_held(const fs::path& file) {
  std::optional<std::string> answer = held_copy(file);
  if (!answer) return std::nullopt;
  try {
    write(file, *answer);
  } catch (const Error&) {
    return std::pair{std::move(*answer), false};
  }
  release(file);
  return std::pair{std::move(*answer), true};
}

}  // namespace

std::string key_of(const json::Value& request) { return digest::sha256_hex(json::compact(request)).substr(0, 32); }

fs::path Shelf::file(std::string_view name) const {
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    throw Error::message("That is not the name of a kept answer.");
  return dir_ / std::string(name);
}

void Shelf::note_used(std::string_view name) const {
  if (used_.empty()) return;
  std::error_code ec;
  fs::create_directories(used_, ec);
  const int fd = ::open((used_ / std::string(name)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void Shelf::keep(std::string_view name, std::string answer) const {
  const fs::path at = file(name);
  note_used(name);  // first: a crash between the two leaves a note of nothing, never an answer without its note
  try {
    write(at, answer);
  } catch (...) {
    hold(at, std::move(answer));
    throw;
  }
  release(at);  // an older hold of the same answer is written over by this one
}

std::optional<std::string> Shelf::find(std::string_view name) const {
  const fs::path at = file(name);
  std::optional<std::string> answer;
  if (auto written = write_held(at)) {
    answer = std::move(written->first);
  } else {
    try {
      answer = read_bytes(at);
    } catch (const Error&) {
      return std::nullopt;  // not kept, or not readable: nothing to give back
    }
  }
  note_used(name);
  return answer;
}

bool Shelf::has(std::string_view name) const {
  const fs::path at = file(name);
  if (write_held(at)) return true;
  std::error_code ec;
  return fs::is_regular_file(at, ec);
}

void Shelf::forget(std::string_view name) const {
  const fs::path at = file(name);
  release(at);
  std::error_code ec;
  fs::remove(at, ec);
  if (ec) throw Error::io(ec);
}

void Shelf::clear() const {
  {
    Held& t = held();
    const std::lock_guard lock(t.mutex);
    const fs::path dir = held_key(dir_);
    std::erase_if(t.answers, [&](const auto& entry) { return entry.first.parent_path() == dir; });
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir_, ec))) return;  // never kept anything
  fs::remove_all(dir_, ec);
  if (ec) throw Error::io(ec);
}

void Shelf::forget_used() const {
  if (used_.empty()) return;
  std::error_code ec;
  for (const fs::directory_entry& note : fs::directory_iterator(used_, ec)) {
    try {
      forget(note.path().filename().native());
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Io) throw;
      // Not the name of an answer: nothing of the shelf to forget.
    }
  }
  fs::remove_all(used_, ec);  // the notes; a run's work folder goes with its next run in any case
}

}  // namespace varnelle::paid
