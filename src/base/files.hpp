// Whole files: reading one into memory with the system's own error text, the
// one atomic writer, whose files survive a power cut whole, and the scratch
// files and folders of writers, which a killed writer's successor sweeps.
// Thread-safe: write_atomic serialises writers that share a temporary file,
// in this process and in others; a sweep never takes a living writer's scratch.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
// Error::io; a failed write removes its temporary file, so the bytes it
// took are free again.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The one form by which this process knows a folder or a file, however it
// was named: canonical where it exists (links, "." and ".." resolved), else
// absolute and normal, without a trailing separator. Never fails.
std::filesystem::path path_key(const std::filesystem::path& path);

// Holds this process's lock of `path` (a film folder, a Khmer file) while
// alive: one lock per path, keyed by path_key(), never dropped, as a process
// meets few of them.
std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path);

// Makes folder `dir` and those above it that are missing; nothing for an
// empty path. Throws Error::io.
void make_folder(const std::filesystem::path& dir);

// A name beside `target` that only this writer uses, whichever process and
// thread it runs in: the last extension replaced by "<pid>-<n>." and `ending`
// ("clip.wav", "part.wav" → "clip.4242-7.part.wav"). For output that another
// program writes (ffmpeg's), put in place with put_in_place() once whole.
std::filesystem::path writer_path(const std::filesystem::path& target, std::string_view ending);

// The stem of the target that writer_path(target, `ending`) names `name`
// after ("clip.4242-7.part.wav", "part.wav" → "clip"); none for a name it
// does not make.
std::optional<std::string_view> writer_path_stem(std::string_view name, std::string_view ending);

// Puts the finished file `from` in the place of `to` as write_atomic does:
// its data flushed, renamed, the folder flushed. Throws Error::io.
void put_in_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the file `from` to `to`, replacing it, through a scratch file
// beside `to` (writer_path, ending "tmp~", which folder listings hide) that
// is put in place only once whole: a copy cut off by a full disk or a crash
// never stands under `to`.
// The copy takes `from`'s permission bits. Throws Error::io with what the
// system reported, a full disk as "No space left on device (os error 28)"
// and what to do next, and leaves `to` as it was.
void copy_whole(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when nothing is named `to` yet: false then,
// and nothing moves. Throws Error::io for any other failure.
bool rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to);

// Scratch files and folders of one writer, and the sweep of those a killed
// writer left. A scratch lies locked while its writer lives (an advisory
// lock of its own open file, which conflicts within one process too and
// which the system lets go of when the process ends, however it ends), so
// a sweep takes only a scratch whose lock is free: a process id in a name
// proves nothing once ids are reused, after a restart above all.

// An empty file named by writer_path(target, ending), locked until this is
// destroyed and then removed, unless it was put in place by then. A program
// handed its path to write into keeps it locked, as long as it opens that
// file (ffmpeg and Python truncate it) and does not put another in its
// place. Throws Error::io.
class ScratchFile {
 public:
  ScratchFile(const std::filesystem::path& target, std::string_view ending);
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const std::filesystem::path path;

 private:
  ScratchFile(std::pair<std::filesystem::path, int> taken) : path(std::move(taken.first)), fd_(taken.second) {}
  int fd_;
};

// A new empty folder named `prefix` and six characters of its own
// ("films/.episodes.cut-" → "films/.episodes.cut-q3ZxA0"), locked until this
// is destroyed and then removed with everything in it. Throws Error::io.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::filesystem::path& prefix);
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  // Whether `name` is one a ScratchFolder of the prefix `prefix` (a name, not a path) takes.
  static bool named(std::string_view name, std::string_view prefix);

  const std::filesystem::path path;

 private:
  ScratchFolder(std::pair<std::filesystem::path, int> taken) : path(std::move(taken.first)), fd_(taken.second) {}
  int fd_;
};

// Removes the entries of `dir` that `leftover` picks by name and whose lock
// is free: scratch files and folders whose writer is gone. One that a writer
// holds, in this process or another, stays; one that cannot be locked or
// removed for any other reason (gone already, neither a file nor a folder,
// no permission, a file system without locks) is passed over, and so is a
// folder that cannot be listed. Never throws.
void remove_abandoned(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& leftover);

// A lock named by a file that one thread of one process holds at a time,
// whichever process takes it; the file lies there only while it is held,
// unless its process ends without letting go. Let go when destroyed, and by
// the system when the process ends, however it ends; programs the process
// starts never inherit it.
class FileLock {
 public:
  // The lock when nobody holds it now, else none. Throws Error::io.
  static std::optional<FileLock> try_take(const std::filesystem::path& file);

  // Puts `text` in the lock's file in place of what it held, for others to
  // read (read_bytes) while they find the lock held. A reader may find the
  // file empty between two writes. Throws Error::io.
  void write(std::string_view text);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  FileLock(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
  std::filesystem::path file_;
  int fd_;
};

}  // namespace varnelle
