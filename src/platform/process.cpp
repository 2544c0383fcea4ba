#include "platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/launch.hpp"

extern char** environ;

namespace varnelle::process {
namespace {

// Closes a descriptor once; -1 means closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment with `changes` applied.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (!changes.contains(key)) env.emplace_back(entry);
  }
  for (const auto& [key, value] : changes)
    if (value) env.push_back(key + "=" + *value);
  return env;
}

// Wakes a poll() when a stop token fires: the callback writes the eventfd.
class StopWake {
 public:
  StopWake(std::stop_token stop, int efd)
      : callback_(std::move(stop), [efd] {
          std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
        }) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

std::string Output::status_text() const {
  if (exit_code) return "exit status: " + std::to_string(*exit_code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    std::string name = abbrev ? std::string("SIG") + abbrev : "unknown";
    std::string text = "signal: " + std::to_string(*signal) + " (" + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "exit status: unknown";
}

std::string Output::reason() const {
  // Standard output may be raw bytes; the reason is shown as text.
  return utf8::lossy(last_nonempty_line(out + "\n" + err).value_or("no reason given"));
}

struct Child::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int in = -1, out = -1, err = -1;
  int wake = -1;  // eventfd written by a stop callback
  bool raw_out = false;
  std::string out_all, err_all;
  std::size_t out_taken = 0;  // bytes of out_all already handed out as lines
  std::size_t err_taken = 0;
  int status = 0;

  ~Impl() {
    try {
      kill_group();
    } catch (const Error&) { /* already gone: nothing left to kill */ }
    close_fd(in);
    close_fd(out);
    close_fd(err);
    close_fd(wake);
  }

  void kill_group() {
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    reap();
  }

  void reap() {
    while (!reaped) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, 0);
      if (r == pid) {
        status = st;
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        throw Error::os_error(errno);
      }
    }
  }

  void drain_wake() {
    std::uint64_t n;
    [[maybe_unused]] auto r = ::read(wake, &n, sizeof n);
  }

  // Waits up to `timeout` ms (-1: no limit) for the open outputs, and for
  // the wake descriptor when `wake_too`, and reads what is ready. False when
  // nothing was.
  bool poll_outputs(int timeout, bool wake_too) {
    pollfd fds[3];
    int n = 0, out_i = -1, err_i = -1, wake_i = -1;
    if (out >= 0) { out_i = n; fds[n++] = {out, POLLIN, 0}; }
    if (err >= 0) { err_i = n; fds[n++] = {err, POLLIN, 0}; }
    if (wake_too) { wake_i = n; fds[n++] = {wake, POLLIN, 0}; }
    if (n == 0) return false;
    int r = ::poll(fds, n, timeout);
    if (r < 0 && errno != EINTR) throw Error::os_error(errno);
    if (r <= 0) return false;
    if (wake_i >= 0 && fds[wake_i].revents) drain_wake();
    if (out_i >= 0 && fds[out_i].revents) read_some(out, out_all);
    if (err_i >= 0 && fds[err_i].revents) read_some(err, err_all);
    return true;
  }

  // Waits until an output has data or ends, or the stop fires. The wake
  // descriptor is written by the stop callback, also when the stop came
  // before this call, so the wait cannot miss it. A stop kills the group and
  // throws Paused, unless the child has already written its last bytes and
  // closed both outputs: a finished run and a pause that meet keep the run's
  // result. The reads after a stop are bounded, so a chatty child cannot
  // hold the pause up.
  void pump(const std::stop_token& stop) {
    poll_outputs(-1, true);
    if (!stop.stop_requested()) return;
    for (int round = 0; round < 64 && (out >= 0 || err >= 0) && poll_outputs(0, false); ++round) {
    }
    if (out >= 0 || err >= 0) stop_now();
  }

  [[noreturn]] void stop_now() {
    kill_group();
    throw Error::paused();
  }

  static void read_some(int& fd, std::string& into) {
    char buf[64 * 1024];  // a long raw output (samples) in few reads
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  }

  // The next complete line of a buffer, or the rest once its pipe has ended.
  static std::optional<std::string> take_line(const std::string& all, std::size_t& taken,
                                              bool ended) {
    auto nl = all.find('\n', taken);
    if (nl != std::string::npos) {
      std::string line = all.substr(taken, nl - taken);
      taken = nl + 1;
      return line;
    }
    if (ended && taken < all.size()) {
      std::string line = all.substr(taken);
      taken = all.size();
      return line;
    }
    return std::nullopt;
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Child Child::start(const Command& cmd) {
  auto impl = std::make_unique<Impl>();
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw Error::os_error(errno);
  impl->in = in_pipe[1];
  int child_in = in_pipe[0];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(child_in);
    throw Error::os_error(e);
  }
  impl->out = out_pipe[0];
  int child_out = out_pipe[1];
  // Room for a run of raw output (a film's samples) between two reads; a
  // pipe that cannot grow keeps its size.
  if (cmd.raw_out) ::fcntl(impl->out, F_SETPIPE_SZ, 1 << 20);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(child_in);
    ::close(child_out);
    throw Error::os_error(e);
  }
  impl->err = err_pipe[0];
  int child_err = err_pipe[1];
  if (cmd.err_file) {
    // The child writes its standard error straight into the file: nothing to drain.
    close_fd(impl->err);
    ::close(child_err);
    child_err = ::open(cmd.err_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (child_err < 0) {
      int e = errno;
      ::close(child_in);
      ::close(child_out);
      throw Error::os_error(e);
    }
  }
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->raw_out = cmd.raw_out;
  const auto close_child_ends = [&] {
    ::close(child_in);
    ::close(child_out);
    ::close(child_err);
  };
  if (impl->wake < 0) {
    int e = errno;
    close_child_ends();
    throw Error::os_error(e);
  }

  std::string program = cmd.program.string();
  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args.size() + 1);
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(cmd.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  try {
    impl->pid = launch({program.c_str(), argv.data(), envp.data(), {child_in, child_out, child_err},
                        cmd.cwd ? cmd.cwd->c_str() : nullptr});
  } catch (const Error&) {
    close_child_ends();
    throw;
  }
  close_child_ends();
  return Child(std::move(impl));
}

bool Child::write_stdin(std::string_view bytes) {
  if (impl_->in < 0) return false;
  // A child that stopped reading must give EPIPE here, not a SIGPIPE that
  // ends the whole studio: block it for this thread and swallow a pending one.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int failure = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->in, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failure == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The child closed its input: what it said and how it ended tell the rest.
  if (failure == EPIPE) {
    close_stdin();
    return false;
  }
  if (failure) throw Error::os_error(failure);
  return true;
}

void Child::close_stdin() { close_fd(impl_->in); }

std::optional<std::string> Child::read_line(std::stop_token stop) {
  StopWake wake(stop, impl_->wake);
  for (;;) {
    if (auto line = Impl::take_line(impl_->out_all, impl_->out_taken, impl_->out < 0)) return line;
    if (impl_->out < 0) return std::nullopt;
    impl_->pump(stop);
  }
}

std::string Child::read_out(std::size_t size, std::stop_token stop) {
  StopWake wake(stop, impl_->wake);
  std::string& all = impl_->out_all;
  while (impl_->out >= 0 && all.size() - impl_->out_taken < size) impl_->pump(stop);
  const std::size_t n = std::min(size, all.size() - impl_->out_taken);
  std::string chunk = all.substr(impl_->out_taken, n);
  all.erase(0, impl_->out_taken + n);
  impl_->out_taken = 0;
  return chunk;
}

std::optional<std::string> Child::read_line_leaving(std::stop_token stop) {
  StopWake wake(stop, impl_->wake);
  for (;;) {
    if (auto line = Impl::take_line(impl_->out_all, impl_->out_taken, impl_->out < 0)) return line;
    if (impl_->out < 0) return std::nullopt;
    if (stop.stop_requested()) throw Error::paused();
    impl_->poll_outputs(-1, true);
  }
}

Output Child::wait(std::stop_token stop, const std::function<void(std::string_view)>& on_out_line,
                   const std::function<void(std::string_view)>& on_err_line) {
  StopWake wake(stop, impl_->wake);
  close_stdin();
  for (;;) {
    while (auto line = Impl::take_line(impl_->out_all, impl_->out_taken, impl_->out < 0))
      if (on_out_line) on_out_line(*line);
    while (auto line = Impl::take_line(impl_->err_all, impl_->err_taken, impl_->err < 0))
      if (on_err_line) on_err_line(*line);
    if (impl_->out < 0 && impl_->err < 0) break;
    impl_->pump(stop);
  }
  // Both outputs ended: the child has exited or is about to. A child that
  // has exited keeps its result; one that lingers is killed by a stop.
  while (!impl_->reaped) {
    int st = 0;
    pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      impl_->status = st;
      impl_->reaped = true;
    } else if (r < 0 && errno != EINTR) {
      throw Error::os_error(errno);
    } else if (stop.stop_requested()) {
      impl_->stop_now();
    } else if (r == 0) {
      pollfd fd{impl_->wake, POLLIN, 0};
      ::poll(&fd, 1, 10);
      if (fd.revents) impl_->drain_wake();
    }
  }
  Output result;
  int st = impl_->status;
  if (WIFEXITED(st)) result.exit_code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) {
    result.signal = WTERMSIG(st);
    result.core_dumped = WCOREDUMP(st);
  }
  if (impl_->raw_out) {
    // Handed over, not copied: raw output can be a film's worth of samples.
    result.out = std::move(impl_->out_all);
    impl_->out_all.clear();
    impl_->out_taken = 0;
  } else {
    result.out = utf8::lossy(impl_->out_all);
  }
  result.err = utf8::lossy(impl_->err_all);
  return result;
}

void Child::kill() { impl_->kill_group(); }

int Child::pid() const { return impl_->pid; }

Output run(const Command& cmd, std::stop_token stop) {
  Child child = Child::start(cmd);
  child.close_stdin();
  return child.wait(std::move(stop));
}

std::optional<std::string> last_nonempty_line(std::string_view text) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = utf8::trim_ascii(text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos));
    if (!line.empty()) last = std::string(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return last;
}

}  // namespace varnelle::process
