// Whole files: reading one into memory with the system's own error text, and
// the one atomic writer, whose files survive a power cut whole.
// Thread-safe: write_atomic serialises writers that share a temporary file,
// in this process and in others.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnelle {

// The file's bytes; Error::io (the system's text) when it cannot be read,
// a folder included.
std::string read_bytes(const std::filesystem::path& path);
// The same for `name` in the open folder `dir_fd`: one name looked up, not a
// whole path, for callers reading many files of one folder.
std::string read_bytes_at(int dir_fd, const char* name);

// The temporary sibling of an atomic write: the last extension replaced by
// "tmp~" ("settings.json" → "settings.tmp~", "notes" → "notes.tmp~",
// ".env" → ".env.tmp~").
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling, flushes them to the disk, renames
// the sibling onto `target` and flushes the folder, so a reader sees the old
// file or the new one, never part of one, and after a power cut the target
// is whole too. Creates no folder. Writers that share a temporary file (one
// target, or a.json and a.srt) take turns, also across processes. Throws
// Error::io; a temporary file that a failed write leaves behind is reused by
// the next write.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

// A name beside `target` that only this writer uses, whichever process and
// thread it runs in: the last extension replaced by "<pid>-<n>." and `ending`
// ("clip.wav", "part.wav" → "clip.4242-7.part.wav"). For output that another
// program writes (ffmpeg's), put in place with put_in_place() once whole.
std::filesystem::path writer_path(const std::filesystem::path& target, std::string_view ending);

// Puts the finished file `from` in the place of `to` as write_atomic does:
// its data flushed, renamed, the folder flushed. Throws Error::io.
void put_in_place(const std::filesystem::path& from, const std::filesystem::path& to);

// A file removed when this goes out of scope, whatever became of the work on
// it; a failure to remove it is ignored.
struct ScratchFile {
  std::filesystem::path path;
  ~ScratchFile();
};

// A lock named by a file that one thread of one process holds at a time,
// whichever process takes it; the file lies there only while it is held.
// Let go when destroyed.
class FileLock {
 public:
  // The lock when nobody holds it now, else none. Throws Error::io.
  static std::optional<FileLock> try_take(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  FileLock(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
  std::filesystem::path file_;
  int fd_;
};

}  // namespace varnelle
