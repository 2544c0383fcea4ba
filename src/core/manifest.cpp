/*
 * Turns tool kinds into text and back through one table, replaces files in a single step, and
 * reads the clock in whole seconds. A write takes the lock of its temporary path, fills that file,
 * renames it onto the target and releases the lock. The locks are shared by the whole process, so
 * writers in different threads meet there.
 */
#include "core/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace varnelle {
namespace fs = std::filesystem;

namespace {

struct ToolName {
  Tool tool;
  std::string_view name;
  std::string_view display;
};

// Must stay in the order of the Tool enum: tool_name and tool_display use the enum value as index,
// so Publish, value 7, reads the eighth row. A new kind also needs its name in the message of
// read_record.
constexpr std::array<ToolName, 8> kTools{{
    {Tool::Imported, "imported", "Imported"},
    {Tool::Download, "download", "Download"},
    {Tool::Transcribe, "transcribe", "Transcribe"},
    {Tool::Translate, "translate", "Translate"},
    {Tool::Voice, "voice", "Voice"},
    {Tool::Combine, "combine", "Combine"},
    {Tool::Split, "split", "Split"},
    {Tool::Publish, "publish", "Publish"},
}};

// Writers that share one temporary file take turns; the lock is keyed by the
// temporary path and dropped when nobody holds it.
class TemporaryLocks {
 public:
  void lock(const std::string& key) {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [&] { return held_.count(key) == 0; });
    held_.emplace(key, true);
  }
  void unlock(const std::string& key) {
    {
      std::lock_guard guard(mutex_);
      held_.erase(key);
    }
    // Waiters for all paths share one condition variable, so all are woken; waking just one could
    // pick a writer of another path and leave the right one asleep.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, bool> held_;
};

TemporaryLocks& temporary_locks() {
  static TemporaryLocks locks;
  return locks;
}

void write_all(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::io(std::error_code(errno, std::system_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may write less than asked: if 6 of 10 bytes go out, the next round sends 4 from
    // offset 6. An interrupted call is repeated from the same offset.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw Error::io(std::error_code(err, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this must pass before the rename.
  if (::close(fd) != 0) throw Error::io(std::error_code(errno, std::system_category()));
}

}  // namespace

std::string_view tool_name(Tool tool) { return kTools[static_cast<std::size_t>(tool)].name; }
std::string_view tool_display(Tool tool) { return kTools[static_cast<std::size_t>(tool)].display; }

void read_record(const json::Reader& r, Tool& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& s = r.value().get_ref<const std::string&>();
  for (const auto& t : kTools) {
    if (t.name == s) {
      out = t.tool;
      return;
    }
  }
  r.fail(fmt::format("unknown variant `{}`, expected one of `imported`, `download`, `transcribe`, `translate`, "
                     "`voice`, `combine`, `split`, `publish`",
                     s));
}

void to_json(json::Ordered& j, Tool tool) { j = std::string(tool_name(tool)); }
void to_json(json::Value& j, Tool tool) { j = std::string(tool_name(tool)); }

fs::path temporary_path(const fs::path& target) {
  fs::path name = target.filename();
  const std::string& s = name.native();
  auto dot = s.rfind('.');
  // A leading dot alone does not start an extension.
  if (dot == std::string::npos || dot == 0) return target.parent_path() / (s + ".tmp~");
  // Only the last extension goes: "film.en.srt" becomes "film.en.tmp~".
  return target.parent_path() / (s.substr(0, dot) + ".tmp~");
}

void write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path temp = temporary_path(target);
  auto& locks = temporary_locks();
  locks.lock(temp.native());
  try {
    write_all(temp, bytes);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw Error::io(std::error_code(errno, std::system_category()));
    }
  } catch (...) {
    // No guard object releases the key, so each way out must, or later writers of this path would
    // wait forever.
    locks.unlock(temp.native());
    throw;
  }
  locks.unlock(temp.native());
}

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Without the clamp, -1 would turn into a huge unsigned time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace varnelle
