// Children are tied to the studio with a parent-death signal (SIGKILL), set in
// the child before it execs. Linux sends that signal when the *thread* that
// created the child ends, not when the process does, so a child created on a
// job's thread or a pool worker would die with that thread. Every child is
// therefore created by one launcher thread that lives as long as the process:
// a caller hands its prepared launch over and waits for the pid.
//
// The child is made with vfork, as posix_spawn makes its children: no page
// tables are copied, however large the studio is. Until it execs, the child
// shares the studio's memory, so it runs raw system calls only (no allocation,
// no locks, no sanitizer interceptors) with every signal blocked, and reports
// a failure through a close-on-exec pipe: an empty read means the exec took.
#include "platform/launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.hpp"

namespace varnelle::process {
namespace {

// The kernel's signal set, as rt_sigprocmask and rt_sigaction take it.
constexpr long kKernelSigsetBytes = 8;

[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void give_up(int report, int error) {
  ::syscall(SYS_write, report, &error, sizeof error);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The child's side, between vfork and exec.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void become(const Launch& what,
                                                                                       pid_t studio, int report) {
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) give_up(report, errno);
  // The studio may have died before the signal was set: nobody would send it now.
  if (::syscall(SYS_getppid) != studio) ::syscall(SYS_exit_group, 127);
  if (::syscall(SYS_setpgid, 0, 0) != 0) give_up(report, errno);
  for (int fd = 0; fd < 3; ++fd) {
    // A descriptor already in place only loses its close-on-exec flag.
    const long done = what.stdio[fd] == fd ? ::syscall(SYS_fcntl, fd, F_SETFD, 0)
                                           : ::syscall(SYS_dup3, what.stdio[fd], fd, 0);
    if (done < 0) give_up(report, errno);
  }
  if (what.cwd && ::syscall(SYS_chdir, what.cwd) != 0) give_up(report, errno);
  // Every signal at its default action (an ignored SIGPIPE must not reach
  // ffmpeg), then none blocked. An all-zero kernel sigaction is SIG_DFL.
  const unsigned long default_action[4] = {};
  for (int sig = 1; sig < 65; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, default_action, nullptr, kKernelSigsetBytes);
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetBytes);
  ::syscall(SYS_execve, what.program, what.argv, what.envp);
  give_up(report, errno);
}

// Makes the child on the calling thread, which must outlive it and have every
// signal blocked. Returns its pid or the reason it could not start.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

Started make_child(const Launch& what) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  const pid_t studio = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) become(what, studio, report[1]);
  const int vfork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, vfork_error};
  }
  int child_error = 0;
  ssize_t got;
  do got = ::read(report[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof child_error)) return {pid, 0};
  // It never ran the program: collect it so no zombie is left.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {-1, child_error};
}

class Launcher {
 public:
  Launcher() { std::thread([this] { serve(); }).detach(); }

  Started launch(const Launch& what) {
    Request request{&what, {}, false};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    asked_.notify_one();
    served_.wait(lock, [&] { return request.done; });
    return request.started;
  }

 private:
  struct Request {
    const Launch* what;
    Started started;
    bool done;
  };

  void serve() {
    // Blocked for good: no handler may run in a child that shares our memory.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      asked_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const Started started = make_child(*request->what);
      lock.lock();
      request->started = started;
      request->done = true;
      served_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable asked_, served_;
  std::deque<Request*> queue_;
};

Launcher& launcher() {
  static std::mutex guard;
  static Launcher* current = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(guard);
  // Never destroyed: its thread serves until the process ends. A forked copy
  // of the process has no such thread, so it makes its own.
  if (!current || owner != ::getpid()) {
    current = new Launcher;
    owner = ::getpid();
  }
  return *current;
}

}  // namespace

pid_t launch(const Launch& what) {
  const Started started = launcher().launch(what);
  if (started.error) throw Error::os_error(started.error);
  return started.pid;
}

}  // namespace varnelle::process
