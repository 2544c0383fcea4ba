#include "core/engines/speech/billed.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "core/jobs/lasting.hpp"

namespace varnelle::engines {

namespace {

struct Limits {
  std::mutex mutex;
  std::optional<http::Limits> for_tests;
};

Limits& limits() {
  static Limits one;
  return one;
}

// A run's stop raced as a pause. A token nobody can stop (a caller with no
// pause) waits the call out.
template <class Wait>
auto raced(std::stop_token stop, Wait&& wait) {
  std::stop_source never;
  return wait(jobs::PauseSignal(stop.stop_possible() ? std::move(stop) : never.get_token()));
}

}  // namespace

http::Limits billed_limits() {
  Limits& l = limits();
  const std::lock_guard lock(l.mutex);
  return l.for_tests.value_or(http::Limits{std::nullopt, std::chrono::minutes(10)});
}

void set_billed_limits_for_tests(std::optional<http::Limits> for_tests) {
  Limits& l = limits();
  const std::lock_guard lock(l.mutex);
  l.for_tests = for_tests;
}

std::string ask_billed(const Service& service, std::function<Exchange()> send, const paid::Shelf& shelf,
                       const std::string& name, const Billed& billed,
                       std::function<void(const std::string& answer)> keep, std::stop_token stop) {
  // Before anything is billed: a studio that ends before the answer is kept
  // leaves the note, and the next start says the answer is lost.
  shelf.note_asked(name, billed.what, billed.settled_by);
  // Read only by the wait that saw the call end, which the table orders after the call.
  auto answer = std::make_shared<std::string>();
  raced(std::move(stop), [&](const jobs::PauseSignal& pause) {
    return jobs::lasting(shelf.file(name).string(),
                         {[words = &service, send = std::move(send), answer, shelf, name] {
                            Exchange sent = send();
                            // The service's own refusal or error ends what the call may
                            // have made: nothing to keep, so nothing to tell as lost.
                            if (settled(*words, sent) && !(sent.response && sent.response->ok()))
                              shelf.drop_asked(name);
                            *answer = engines::answer(*words, std::move(sent)).body;
                            return std::int64_t{0};
                          },
                          [keep = std::move(keep), answer, shelf, name](std::int64_t) {
                            keep(*answer);
                            shelf.drop_asked(name);
                          }},
                         pause);
  });
  return *answer;
}

void await_billed(const paid::Shelf& shelf, const std::string& name, std::stop_token stop) {
  raced(std::move(stop),
        [&](const jobs::PauseSignal& pause) { return jobs::lasting_outcome(shelf.file(name).string(), pause); });
}

}  // namespace varnelle::engines
