// Test support: whole files in and out, and whether a process is gone.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

namespace varnelle::testing {

// The file's bytes; "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `text` to `p`, creating its folders.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Writes `bytes` over the file in place (the same inode) and sets its
// modification time back, as a second write within one time stamp leaves it.
// Returns once the change time has moved on, as it has for a write made a
// moment later: only that time and the bytes tell the two writes apart.
inline void rewrite_in_place(const std::filesystem::path& p, const std::string& bytes) {
  struct stat before {};
  ::stat(p.c_str(), &before);
  for (struct stat after {};;) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    ::stat(p.c_str(), &after);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
  }
}

// Puts a new file holding `bytes` in the place of `p` by a rename, with the
// old file's modification time, as an atomic write by another program would.
inline void replace_by_rename(const std::filesystem::path& p, const std::string& bytes) {
  struct stat before {};
  ::stat(p.c_str(), &before);
  const auto next = p.string() + ".next";
  std::ofstream(next, std::ios::binary) << bytes;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, next.c_str(), times, 0);
  std::filesystem::rename(next, p);
}

// The names the film-folder tests use.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) { write_text(p, bytes); }
inline std::string read_file(const std::filesystem::path& p) { return read_text(p); }

// True when no live process has this pid (a zombie awaiting its reaper counts as gone).
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// True when a live process answers `is`, asked of its folder in /proc.
inline bool any_process(const std::function<bool(const std::filesystem::path&)>& is) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (is(entry.path()) && !process_gone(std::stoi(pid))) return true;
  }
  return false;
}

// True when a live process has `text` in its command line. Other tests, and
// other runs of the suites on the machine, run processes too: `text` should
// be a path of the test's own.
inline bool any_process_naming(const std::string& text) {
  return any_process([&](const std::filesystem::path& proc) {
    return read_text(proc / "cmdline").find(text) != std::string::npos;
  });
}

// True when a live process works in the folder `dir`.
inline bool any_process_working_in(const std::filesystem::path& dir) {
  const std::filesystem::path real = std::filesystem::weakly_canonical(dir);
  return any_process([&](const std::filesystem::path& proc) {
    std::error_code ec;
    return std::filesystem::read_symlink(proc / "cwd", ec) == real;
  });
}

}  // namespace varnelle::testing
