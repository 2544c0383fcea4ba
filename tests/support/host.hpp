// Test support: a stand-in studio that a test can kill outright, to see what
// its death leaves behind, and a bounded wait for what should follow. The
// test process forks; the copy runs the work (which starts children through
// the process service) and then waits to be killed; it never returns into
// the test.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace varnelle::testing {

class Host {
 public:
  // Make it before the test starts threads of its own: the copy holds only
  // the thread that forked.
  explicit Host(const std::function<void()>& work) : pid_(::fork()) {
    if (pid_ != 0) return;
    try {
      work();
    } catch (...) {
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { kill(); }

  // Ends it with SIGKILL, as a crash or kill -9 would, and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits for it to end by itself (its work quits).
  void wait() {
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Asks `done` every 10 ms until it holds or `limit` has passed; its last answer.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace varnelle::testing
