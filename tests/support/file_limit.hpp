// Test support: work run while this process's files cannot grow past a size
// (RLIMIT_FSIZE, with SIGXFSZ ignored), so that a write is cut short and then
// fails as one to a full disk does, only with EFBIG. The limit is the whole
// process's while the work runs; the fake services beside it write no files.
// It is not run in a forked copy: a copy forked while a server's thread
// allocates inherits the sanitizers' allocator locked, and hangs.
#pragma once
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/error_text.hpp"

namespace varnelle::testing {

// What `work` answers while files cannot grow past `bytes`, until `work`
// calls the `room` it is handed: the disk has room again. A failure that
// escapes `work` is answered as "threw: " and its text.
inline std::string answer_within(std::uint64_t bytes,
                                 const std::function<std::string(const std::function<void()>& room)>& work) {
  rlimit roomy{};
  if (::getrlimit(RLIMIT_FSIZE, &roomy) != 0) return "no limit";
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, &before) != 0) return "no signal";
  // The limit and the signal are as they were once the work ends, however it ends.
  struct Restore {
    const rlimit& roomy;
    const struct sigaction& before;
    void room() const { ::setrlimit(RLIMIT_FSIZE, &roomy); }
    ~Restore() {
      room();
      ::sigaction(SIGXFSZ, &before, nullptr);
    }
  } restore{roomy, before};
  rlimit limit = roomy;
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
  try {
    return work([&] { restore.room(); });
  } catch (const Error& e) {
    return "threw: " + e.text();
  } catch (...) {
    return "a failure that is no Error";
  }
}

// The display text of the Error that `work` throws while files cannot grow
// past `bytes`, "no error" when it throws none.
inline std::string error_text_within(std::uint64_t bytes, const std::function<void()>& work) {
  return answer_within(bytes, [&](const std::function<void()>&) { return error_text(work); });
}

}  // namespace varnelle::testing
