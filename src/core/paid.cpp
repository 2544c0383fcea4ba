#include "core/paid.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

// Answers whose file could not be written, by that file's path, with the
// words they were kept with. The path holds the key of the request, so a
// held answer is only ever found again for the very request it answers.
struct Table {
  struct Entry {
    std::string answer;
    std::string what;
    std::uint64_t serial = 0;
  };
  std::mutex mutex;
  std::map<fs::path, Entry> answers;
  std::uint64_t holds = 0;  // the serial of the last hold
};

Table& held() {
  // Never destroyed: a job's thread may still keep an answer while the process exits.
  static Table* table = new Table;
  return *table;
}

fs::path held_key(const fs::path& file) { return file.lexically_normal(); }

void hold(const fs::path& file, std::string answer, std::string_view what) {
  Table& t = held();
  const std::lock_guard lock(t.mutex);
  // An answer held again while it is still held is the same hold: told once.
  const auto it = t.answers.find(held_key(file));
  const std::uint64_t serial = it != t.answers.end() ? it->second.serial : ++t.holds;
  t.answers.insert_or_assign(held_key(file), Table::Entry{std::move(answer), std::string(what), serial});
}

std::optional<std::string> held_copy(const fs::path& file) {
  Table& t = held();
  const std::lock_guard lock(t.mutex);
  const auto it = t.answers.find(held_key(file));
  if (it == t.answers.end()) return std::nullopt;
  return it->second.answer;
}

bool is_held(const fs::path& file) {
  Table& t = held();
  const std::lock_guard lock(t.mutex);
  return t.answers.count(held_key(file)) != 0;
}

void release(const fs::path& file) {
  Table& t = held();
  const std::lock_guard lock(t.mutex);
  t.answers.erase(held_key(file));
}

void write(const fs::path& file, std::string_view answer) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error::io(ec);
  write_atomic(file, answer);
}

// The note that the answer under a name was asked for.
constexpr std::string_view kAsked = ".asked";

// The lines of a note as asked: the answer's words, then the names of the
// other answers that settle it. Throws Error::io when it cannot be read.
std::vector<std::string> note_lines(const fs::path& note) {
  const std::string text = read_bytes(note);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Drops the notes that `file`, an answer now written, settles: its own, and
// those on its shelf that name it as their finished form.
void settle_notes(const fs::path& file) {
  std::error_code ec;
  fs::remove(fs::path(file.native() + std::string(kAsked)), ec);
  const std::string name = file.filename().native();
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().native().ends_with(kAsked)) continue;
    try {
      const std::vector<std::string> lines = note_lines(it->path());
      if (std::find(lines.begin() + 1, lines.end(), name) == lines.end()) continue;
    } catch (const Error&) {
      continue;  // unreadable: told at the next ask, as before
    }
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// Writes a held answer: its bytes, and whether it is written now. A write
// that fails keeps it held.
std::optional<std::pair<std::string, bool>> write_one(const fs::path& file) {
  std::optional<std::string> answer = held_copy(file);
  if (!answer) return std::nullopt;
  try {
    write(file, *answer);
  } catch (const Error&) {
    return std::pair{std::move(*answer), false};
  }
  release(file);
  settle_notes(file);  // written, it settles the notes that wait for it
  return std::pair{std::move(*answer), true};
}

}  // namespace

std::string key_of(const json::Value& request) { return digest::sha256_hex(json::compact(request)).substr(0, 32); }

std::string sentence_start(std::string_view what) {
  std::string text(what);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

namespace {
constexpr std::string_view kLostTail = ", so it is lost. Try again to ask for it again; it is billed again.";
}  // namespace

std::string lost_words(std::string_view what, std::string_view why) {
  return fmt::format("{} was paid for, but {}{}", sentence_start(what), why, kLostTail);
}

Error not_asked(std::string_view what, const Error& refusal) {
  // A full disk's own advice is given once, as the sentence's end.
  return Error::message(fmt::format(
      "Nothing was sent for {}, so nothing was billed: the note the studio keeps of each paid request could not be "
      "saved ({}). Free some space, then try again.",
      what, refusal.reason()));
}

bool tells_lost(std::string_view told, std::string_view what) {
  if (!tells_a_loss(told) || what.empty()) return false;
  // Named alone, or first or in the middle of several ("a; b was paid for"):
  // followed by words a longer name could not go on with.
  for (const std::string& named : {sentence_start(what), std::string(what)})
    for (const char* after : {" was paid for, but ", "; "})
      if (told.find(named + after) != std::string_view::npos) return true;
  return false;
}

bool tells_a_loss(std::string_view told) { return told.find(kLostTail) != std::string_view::npos; }

Error held_until_resume(std::string_view lead, const Error& refusal, std::string_view so) {
  std::string_view why = refusal.text();
  if (why.ends_with('.')) why.remove_suffix(1);
  return Error::message(fmt::format(
      "{} could not be saved: {}. It is held until a resume saves it, so {}: free some space and resume before "
      "quitting the studio.",
      lead, why, so));
}

std::vector<Held> write_held() {
  std::vector<fs::path> files;
  {
    Table& t = held();
    const std::lock_guard lock(t.mutex);
    for (const auto& entry : t.answers) files.push_back(entry.first);
  }
  // One at a time, outside the lock: a job may keep or find meanwhile.
  for (const fs::path& file : files) write_one(file);
  std::vector<Held> still;
  Table& t = held();
  const std::lock_guard lock(t.mutex);
  for (const auto& [file, entry] : t.answers) still.push_back({file, entry.what, entry.serial});
  return still;
}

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

void Shelf::keep(std::string_view name, std::string answer, std::string_view what) const {
  const fs::path at = file(name);
  note_used(name);  // first: a crash between the two leaves a note of nothing, never an answer without its note
  try {
    write(at, answer);
  } catch (...) {
    hold(at, std::move(answer), what);
    throw;
  }
  release(at);  // an older hold of the same answer is written over by this one
}

void Shelf::keep_or_tell(std::string_view name, std::string answer, std::string_view what) const {
  try {
    keep(name, std::move(answer), what);
  } catch (const Error& e) {
    throw Error::message(fmt::format(
        "{} could not be saved ({}). It is held until it can be saved, so asking again pays nothing: free some "
        "space and ask again before quitting the studio.",
        sentence_start(what), e.text()));
  }
}

std::optional<std::string> Shelf::find(std::string_view name) const {
  const fs::path at = file(name);
  std::optional<std::string> answer;
  if (auto written = write_one(at)) {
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

std::optional<std::string> Shelf::find_on(const Shelf& other, std::string_view name) const {
  std::optional<std::string> answer = Shelf(other.dir_).find(name);
  if (answer) note_used(name);
  return answer;
}

namespace {

// The names of the entries of `folder` that are not hidden and that `keep`
// keeps, in byte order; none when it cannot be listed.
std::vector<std::string> listed(const fs::path& folder, const std::function<bool(const fs::path&)>& keep) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.empty() && name.front() != '.' && keep(it->path())) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> Shelf::names() const {
  std::vector<std::string> out = listed(dir_, [](const fs::path& at) {
    std::error_code ec;
    return fs::is_regular_file(at, ec) && !at.native().ends_with("tmp~");
  });
  {
    Table& t = held();
    const std::lock_guard lock(t.mutex);
    const fs::path dir = held_key(dir_);
    for (const auto& entry : t.answers)
      if (entry.first.parent_path() == dir) out.push_back(entry.first.filename().native());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> Shelf::used() const {
  if (used_.empty()) return {};
  return listed(used_, [](const fs::path&) { return true; });
}

bool Shelf::has(std::string_view name) const {
  const fs::path at = file(name);
  if (write_one(at)) return true;
  std::error_code ec;
  return fs::is_regular_file(at, ec);
}

// A note as asked: the answer's words on its first line, then the other
// names whose answers settle it, one a line.
void Shelf::note_asked(std::string_view name, std::string_view what, const std::vector<std::string>& settled_by) const {
  std::string note(what);
  for (const std::string& other : settled_by) note += "\n" + std::string(file(other).filename());
  write(file(std::string(name) + std::string(kAsked)), note);
}

void Shelf::drop_asked(std::string_view name) const noexcept {
  std::error_code ec;
  try {
    fs::remove(file(std::string(name) + std::string(kAsked)), ec);
  } catch (const Error&) {
    // Not the name of an answer: never noted.
  }
}

void Shelf::drop_asked_once_kept(std::string_view name) const noexcept {
  try {
    std::vector<std::string> answers{std::string(name)};
    try {
      const std::vector<std::string> lines = note_lines(file(std::string(name) + std::string(kAsked)));
      answers.insert(answers.end(), lines.begin() + 1, lines.end());
    } catch (const Error&) {
      // No note, or one that cannot be read: the answer's own name decides.
    }
    bool held_only = false;
    for (const std::string& answer : answers) {
      fs::path at;
      try {
        at = file(answer);
      } catch (const Error&) {
        continue;  // not the name of an answer: it settles nothing
      }
      std::error_code ec;
      if (fs::is_regular_file(at, ec)) {  // written: settled
        drop_asked(name);
        return;
      }
      held_only = held_only || is_held(at);
    }
    if (!held_only) drop_asked(name);
  } catch (...) {
    // A note left standing is told, never asked again without a word.
  }
}

std::optional<Shelf::Lost> Shelf::standing(std::string_view name) const {
  const fs::path note = file(std::string(name) + std::string(kAsked));
  std::vector<std::string> lines;
  try {
    lines = note_lines(note);
  } catch (const Error&) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(note, ec))) return std::nullopt;  // never noted, or settled
    // A note that cannot be read is named by the answer's name below.
  }
  bool settled = has(name);
  for (std::size_t i = 1; i < lines.size() && !settled; ++i) {
    try {
      settled = has(lines[i]);
    } catch (const Error&) {
      // Not the name of an answer: it settles nothing.
    }
  }
  if (settled) return std::nullopt;
  const std::string what = lines.empty() ? std::string() : lines.front();
  return Lost{std::string(name), what.empty() ? fmt::format("the answer kept as {}", name) : what};
}

std::vector<Shelf::Lost> Shelf::lost() const {
  std::vector<Lost> out;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
    const std::string note = entry.path().filename().string();
    if (!note.ends_with(kAsked)) continue;
    const std::string name = note.substr(0, note.size() - kAsked.size());
    if (name.empty() || name.front() == '.') continue;
    if (std::optional<Lost> l = standing(name)) out.push_back(std::move(*l));
  }
  std::sort(out.begin(), out.end(), [](const Lost& a, const Lost& b) { return a.name < b.name; });
  return out;
}

void Shelf::drop_told(std::string_view told) const noexcept {
  // The notes' words alone: a look that writes no held answer, so a failed
  // run's record changes nothing else on the shelf.
  try {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
      const std::string note = entry.path().filename().string();
      if (!note.ends_with(kAsked)) continue;
      std::string what;
      try {
        what = read_bytes(entry.path());
      } catch (const Error&) {
        continue;  // unreadable: told again at the next ask
      }
      what = what.substr(0, what.find('\n'));
      if (tells_lost(told, what)) drop_asked(note.substr(0, note.size() - kAsked.size()));
    }
  } catch (...) {
    // A note left standing is told again, never asked again without a word.
  }
}

void Shelf::forget(std::string_view name) const {
  const fs::path at = file(name);
  release(at);
  std::error_code ec;
  fs::remove(at, ec);
  if (ec) throw Error::io(ec);
  drop_asked(name);
}

void Shelf::clear() const {
  {
    Table& t = held();
    const std::lock_guard lock(t.mutex);
    const fs::path dir = held_key(dir_);
    std::erase_if(t.answers, [&](const auto& entry) { return entry.first.parent_path() == dir; });
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir_, ec))) return;  // never kept anything
  fs::remove_all(dir_, ec);
  if (ec) throw Error::io(ec);
}

void Shelf::forget_used(const std::set<std::string>& needed) const {
  if (used_.empty()) return;
  std::error_code ec;
  for (const fs::directory_entry& note : fs::directory_iterator(used_, ec)) {
    const std::string name = note.path().filename().native();
    if (needed.count(name)) continue;  // another run's resume reads it still
    try {
      forget(name);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Io) throw;
      // Not the name of an answer: nothing of the shelf to forget.
    }
  }
  fs::remove_all(used_, ec);  // the notes; a run's work folder goes with its next run in any case
}

}  // namespace varnelle::paid
