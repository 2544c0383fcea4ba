// The copy of a studio's folders as a kill at this moment would leave them,
// taken for the write search by the studio process itself just before one
// of its writes:
//   varnelle_write_snapshot <studio pid> <from> <to> [<from> <to>]...
// It stops the studio, every thread of it, and every process the studio
// started (an ffmpeg writing its output, a yt-dlp and what it started), so
// that nothing changes the folders while they are copied: no other thread's
// write or removal, no helper's output, and no write of a child yet to come.
// Then it copies each folder that exists with cp -a (times, modes and links
// as the file system holds them) and lets them all go on. What a writer
// wrote without a flush is copied, as a kill leaves it in the kernel's
// cache; what it holds in a buffer of its own is not, as a kill loses it.
// A child between its start and its program (a vfork before exec) shares
// the studio's memory and holds the thread that started it: it is stopped
// once its program runs. Exits 0 once all went on, else says why on
// standard error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../support/bounds.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// A process's parent and state from /proc/<pid>/stat; false once it is gone.
// Read with plain calls: a process that ends between the open and the read
// fails the read with ESRCH, which a stream would throw as an error.
bool stat_of(const fs::path& stat, pid_t& parent, char& state) {
  const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream rest(text.substr(name_end + 1));
  return static_cast<bool>(rest >> state >> parent);
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Every process below `root` (not this one), by walking each process's parent.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    char state = 0;
    if (stat_of(it->path() / "stat", parent, state)) parents.emplace_back(std::stoi(name), parent);
  }
  std::set<pid_t> below{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (below.count(parent) && pid != getpid() && below.insert(pid).second) grew = true;
  }
  below.erase(root);
  return {below.begin(), below.end()};
}

// Whether every thread of `pid` stands stopped (or is gone).
bool stopped(pid_t pid) {
  // A process that went meanwhile (a child the studio reaped before it
  // stopped) stands still too.
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    pid_t parent = 0;
    char state = 0;
    if (stat_of(it->path() / "stat", parent, state) && state != 'T' && state != 't' && state != 'Z' &&
        state != 'X')
      return false;
  }
  return true;
}

int copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return 0;
  fs::create_directories(to.parent_path(), ec);
  std::vector<std::string> args{"/bin/cp", "-a", "--", from.string(), to.string()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int freeze_and_copy(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s <pid> <from> <to> [<from> <to>]...\n", argv[0]);
    return 2;
  }
  const pid_t studio = static_cast<pid_t>(std::stol(argv[1]));
  const std::string studio_exe = exe_of(studio);
  std::vector<pid_t> held{studio};
  // Whatever happens, everything stopped goes on: the children first, then
  // the studio, which waits on this program.
  struct GoOn {
    std::vector<pid_t>& held;
    ~GoOn() {
      for (auto it = held.rbegin(); it != held.rend(); ++it) kill(*it, SIGCONT);
    }
  } go_on{held};

  if (kill(studio, SIGSTOP) != 0) {
    std::perror("could not stop the studio");
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + varnelle::testing::hang_bound();
  for (;;) {
    bool still = false;
    for (pid_t child : descendants(studio)) {
      if (std::find(held.begin(), held.end(), child) != held.end()) continue;
      if (!studio_exe.empty() && exe_of(child) == studio_exe) {
        still = true;  // not yet its own program
        continue;
      }
      if (kill(child, SIGSTOP) == 0) held.push_back(child);
    }
    for (pid_t pid : held) still = still || !stopped(pid);
    if (!still) break;
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the studio and its children did not all stop within a minute\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  for (int i = 2; i + 1 < argc; i += 2)
    if (copy(argv[i], argv[i + 1]) != 0) {
      std::fprintf(stderr, "could not copy %s to %s\n", argv[i], argv[i + 1]);
      return 1;
    }
  return 0;
}

int main(int argc, char** argv) {
  // Whatever goes wrong ends here, after everything stopped went on: a
  // studio left stopped would hold its test until the test's time ran out.
  try {
    return freeze_and_copy(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "failed\n");
  }
  return 1;
}
