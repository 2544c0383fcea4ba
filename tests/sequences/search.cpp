#include "sequences/search.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "support/temp_home.hpp"

namespace varnelle::sequences {

namespace {

std::optional<std::uint64_t> number_in(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end) return std::nullopt;
  return value;
}

// Every seed that broke with one fault.
struct Seen {
  std::vector<std::uint64_t> seeds;
  std::string first;  // the first seed's steps and what it saw
};

// How one seed ended, as its child told it (or as the test saw the child end).
struct Outcome {
  std::optional<Broken> broken;
  std::string stopped;                // an exception that is no Broken, or how a crash ended the child
  bool crashed = false;
  std::vector<std::string> failures;  // assertions of the test's own code that failed
  std::string steps;
};

// ---- the child: plays seeds and tells the test ------------------------------

// One line of compact JSON a message; the test reads them as they come.
void send(int fd, const json::Value& message) {
  const std::string line = json::compact(message) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);  // the test is gone
    sent += static_cast<std::size_t>(n);
  }
}

// Plays one seed; `steps` hears the steps as they are taken.
Outcome play_one(const Kind& kind, std::uint64_t seed, bool told,
                 const std::function<void(const std::string&)>& steps = {}) {
  Rng rng(seed);
  Trace trace(seed, told);
  if (steps) trace.follow(steps);
  if (told) std::cout << kind.name << " seed " << seed << ":" << std::endl;
  Outcome outcome;
  try {
    kind.play(rng, trace);
  } catch (const Broken& broken) {
    if (told) std::cout << "  => " << broken.fault << ": " << broken.detail << std::endl;
    outcome.broken = broken;
  } catch (const std::exception& e) {
    outcome.stopped = std::string("an exception: ") + e.what();
  } catch (...) {
    outcome.stopped = "an exception of an unknown type";
  }
  outcome.steps = trace.text();
  return outcome;
}

[[noreturn]] void play_from(const Kind& kind, const std::vector<std::uint64_t>& seeds, std::size_t from, bool told,
                            pid_t test, int fd) {
  // Goes with the test, should a time limit end it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test) ::_exit(3);
  testing::name_folders_apart();
  // The test's own assertions in play (a fixture that could not be made)
  // are told to the test as the seed's.
  ::testing::TestPartResultArray failures;
  const ::testing::ScopedFakeTestPartResultReporter reporter(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
  for (std::size_t i = from; i < seeds.size(); ++i) {
    send(fd, {{"begin", i}});
    const int failed_before = failures.size();
    const Outcome outcome =
        play_one(kind, seeds[i], told, [fd](const std::string& text) { send(fd, {{"steps", text}}); });
    json::Value end = {{"end", i}, {"steps", outcome.steps}};
    if (outcome.broken) {
      end["fault"] = outcome.broken->fault;
      end["detail"] = outcome.broken->detail;
    }
    if (!outcome.stopped.empty()) end["stopped"] = outcome.stopped;
    for (int k = failed_before; k < failures.size(); ++k) {
      const ::testing::TestPartResult& part = failures.GetTestPartResult(k);
      if (!part.failed()) continue;
      end["failures"].push_back(std::string(part.file_name() ? part.file_name() : "?") + ":" +
                                std::to_string(part.line_number()) + ": " + part.message());
    }
    send(fd, end);
  }
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(0);  // nothing of the test's own teardown: it is the test's
}

// ---- the test: forks the children and reads what they tell ----------------

std::size_t threads_now() {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

std::string ended_how(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(signal);
    return "killed by " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(signal)) + " (" +
           ::strsignal(signal) + ")";
  }
  // A sanitizer ends a process with a status of its own, after its report.
  if (WIFEXITED(status))
    return "ended with exit status " + std::to_string(WEXITSTATUS(status)) + " (what it printed above says why)";
  return "ended";
}

// What one child told: the outcome of each seed it ended, and the seed it
// had begun when it ended, with the steps taken so far.
class Listener {
 public:
  explicit Listener(std::vector<std::optional<Outcome>>& outcomes) : outcomes_(outcomes) {}

  void take(std::string_view bytes) {
    buffer_.append(bytes);
    std::size_t cut;
    while ((cut = buffer_.find('\n')) != std::string::npos) {
      line(json::parse(buffer_.substr(0, cut)));
      buffer_.erase(0, cut + 1);
    }
  }
  const std::optional<std::size_t>& begun() const { return begun_; }
  const std::string& steps() const { return steps_; }
  std::size_t next() const { return next_; }

 private:
  void line(const json::Value& message) {
    if (message.contains("begin")) {
      begun_ = message["begin"].get<std::size_t>();
      steps_.clear();
    } else if (!message.contains("end")) {
      steps_ = message["steps"].get<std::string>();
    } else {
      const auto i = message["end"].get<std::size_t>();
      Outcome outcome;
      if (message.contains("fault")) outcome.broken = Broken{message["fault"].get<std::string>(), message["detail"].get<std::string>()};
      if (message.contains("stopped")) outcome.stopped = message["stopped"].get<std::string>();
      if (message.contains("failures")) outcome.failures = message["failures"].get<std::vector<std::string>>();
      outcome.steps = message["steps"].get<std::string>();
      outcomes_.at(i) = std::move(outcome);
      begun_.reset();
      next_ = i + 1;
    }
  }

  std::vector<std::optional<Outcome>>& outcomes_;
  std::string buffer_;
  std::optional<std::size_t> begun_;
  std::string steps_;
  std::size_t next_ = 0;
};

// Plays seeds[from…] in a forked child; answers the index to go on from,
// which is seeds.size() once every seed has an outcome.
std::size_t play_in_child(const Kind& kind, const std::vector<std::uint64_t>& seeds, std::size_t from, bool told,
                          std::vector<std::optional<Outcome>>& outcomes) {
  int ends[2];
  // Closed on exec: the programs a studio starts never hold the test's end open.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + ::strerror(errno));
  std::cout.flush();
  std::fflush(nullptr);  // else the child's exit would write the test's buffered output again
  const pid_t test = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + ::strerror(errno));
  if (child == 0) {
    ::close(ends[0]);
    play_from(kind, seeds, from, told, test, ends[1]);
  }
  ::close(ends[1]);

  Listener listener(outcomes);
  int status = 0;
  bool reaped = false;
  char chunk[4096];
  for (;;) {
    pollfd readable{ends[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, 200);
    if (ready > 0) {
      const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
      if (n > 0) {
        listener.take(std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) break;  // every holder of the child's end is gone
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // A process the child forked and left running may hold its end open:
    // once the child has ended, what it wrote is read and that is all.
    if (!reaped && ::waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
      ssize_t n;
      while ((n = ::read(ends[0], chunk, sizeof chunk)) > 0)
        listener.take(std::string_view(chunk, static_cast<std::size_t>(n)));
      break;
    }
  }
  ::close(ends[0]);
  if (!reaped) ::waitpid(child, &status, 0);

  if (const std::optional<std::size_t>& begun = listener.begun()) {
    Outcome crash;
    crash.crashed = true;
    crash.stopped = ended_how(status);
    crash.steps = listener.steps();
    outcomes.at(*begun) = std::move(crash);
    return *begun + 1;
  }
  const std::size_t next = std::max(listener.next(), from);
  if (next < seeds.size()) {
    // Ended between two seeds: nothing to blame on a seed, and nothing to go on with.
    ADD_FAILURE() << kind.name << ": the process playing its seeds " << ended_how(status) << " before seed "
                  << seeds[next] << " began";
    return seeds.size();
  }
  return next;
}

}  // namespace

std::size_t Rng::weighted(const std::vector<std::size_t>& weights) {
  std::size_t total = 0;
  for (std::size_t w : weights) total += w;
  std::size_t at = below(total);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (at < weights[i]) return i;
    at -= weights[i];
  }
  return weights.size() - 1;
}

void Trace::step(std::string words) {
  if (told_) std::cout << "  " << steps_.size() + 1 << ". " << words << std::endl;
  steps_.push_back(std::move(words));
  if (changed_) changed_(text());
}

void Trace::note(std::string words) {
  if (told_) std::cout << "       " << words << std::endl;
  if (!steps_.empty()) steps_.back() += " [" + words + "]";
  if (changed_) changed_(text());
}

std::string Trace::text() const {
  std::ostringstream out;
  for (std::size_t i = 0; i < steps_.size(); ++i) out << "  " << i + 1 << ". " << steps_[i] << "\n";
  return out.str();
}

void check(bool holds, std::string fault, std::string detail) {
  if (!holds) throw Broken{std::move(fault), std::move(detail)};
}

void search(const Kind& kind, std::size_t shard) {
  const std::optional<std::uint64_t> only = number_in("VARNELLE_SEQUENCE_SEED");
  const std::size_t count = number_in("VARNELLE_SEQUENCES").value_or(kind.seeds * number_in("VARNELLE_SEQUENCE_TIMES").value_or(1));
  std::vector<std::uint64_t> seeds;
  if (only) {
    if (shard == 0) seeds.push_back(*only);
  } else {
    for (std::size_t i = shard; i < count; i += kind.shards) seeds.push_back(kind.base_seed + i);
  }

  std::vector<std::optional<Outcome>> outcomes(seeds.size());
  // A fork copies only the thread that calls it. ctest runs each test in a
  // process of its own, which has no other thread yet; a process that ran
  // other tests before (the binary run with a filter) may, and plays the
  // seeds itself, where a crash ends it.
  if (const std::size_t threads = threads_now(); threads == 1) {
    for (std::size_t next = 0; next < seeds.size();) next = play_in_child(kind, seeds, next, only.has_value(), outcomes);
  } else {
    std::cout << kind.name << ": played in the test's own process, which runs " << threads
              << " threads: a seed that crashes ends it" << std::endl;
    for (std::size_t i = 0; i < seeds.size(); ++i) outcomes[i] = play_one(kind, seeds[i], only.has_value());
  }

  std::map<std::string, Seen> faults;
  std::size_t played = 0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (!outcomes[i]) continue;
    ++played;
    const Outcome& outcome = *outcomes[i];
    const std::uint64_t seed = seeds[i];
    const std::string replay = "Replay it with VARNELLE_SEQUENCE_SEED=" + std::to_string(seed) + ".";
    if (outcome.crashed)
      ADD_FAILURE() << kind.name << " seed " << seed << " crashed the test: " << outcome.stopped
                    << "; the seeds after it were played on.\n"
                    << outcome.steps << replay;
    else if (!outcome.stopped.empty())
      ADD_FAILURE() << kind.name << " seed " << seed << " stopped: " << outcome.stopped << "\n"
                    << outcome.steps << replay;
    for (const std::string& failure : outcome.failures)
      ADD_FAILURE() << kind.name << " seed " << seed << " failed an assertion of the test: " << failure << "\n"
                    << outcome.steps << replay;
    if (outcome.broken) {
      Seen& seen = faults[outcome.broken->fault];
      if (seen.seeds.empty())
        seen.first = "seed " + std::to_string(seed) + ":\n" + outcome.steps + "  => " + outcome.broken->detail + "\n";
      seen.seeds.push_back(seed);
    }
  }

  std::cout << kind.name << ": " << played << " sequences played" << std::endl;
  for (const auto& [fault, seen] : faults) {
    std::ostringstream list;
    for (std::size_t i = 0; i < seen.seeds.size(); ++i) list << (i ? " " : "") << seen.seeds[i];
    ADD_FAILURE() << kind.name << ": " << fault << " (" << seen.seeds.size() << " of " << seeds.size()
                  << " seeds: " << list.str() << ")\n"
                  << seen.first << "Replay one with VARNELLE_SEQUENCE_SEED=<seed>.";
  }
}

}  // namespace varnelle::sequences
