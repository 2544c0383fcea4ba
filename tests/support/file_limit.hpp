// Test support: work run in a forked copy of the test process whose files
// cannot grow past a size (RLIMIT_FSIZE, with SIGXFSZ ignored), so that a
// write is cut short and then fails as one to a full disk does, only with
// EFBIG. The limit holds in the copy alone: the test's own files and threads
// are untouched. Fork before the work starts threads of its own.
#pragma once
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "support/error_text.hpp"

namespace varnelle::testing {

// What `work` answers in the copy, whose files cannot grow past `bytes` until
// `work` calls the `room` it is handed: the disk has room again. A failure
// that escapes `work` is answered as "threw: " and its text.
inline std::string answer_within(std::uint64_t bytes,
                                 const std::function<std::string(const std::function<void()>& room)>& work) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(ends[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit roomy{};
    ::getrlimit(RLIMIT_FSIZE, &roomy);
    rlimit limit = roomy;
    limit.rlim_cur = bytes;
    std::string text = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "no limit";
    if (text.empty()) {
      try {
        text = work([&] { ::setrlimit(RLIMIT_FSIZE, &roomy); });
      } catch (const Error& e) {
        text = "threw: " + e.text();
      } catch (...) {
        text = "a failure that is no Error";
      }
    }
    const bool sent = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the copy died";
  return text;
}

// The display text of the Error that `work` throws in the copy, "no error"
// when it throws none.
inline std::string error_text_within(std::uint64_t bytes, const std::function<void()>& work) {
  return answer_within(bytes, [&](const std::function<void()>&) { return error_text(work); });
}

}  // namespace varnelle::testing
