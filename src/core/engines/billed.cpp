#include "core/engines/billed.hpp"

#include <algorithm>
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

http::Limits within_billed(http::Limits own) {
  if (const std::optional<std::chrono::milliseconds> door = billed_limits().stall)
    own.stall = own.stall ? std::min(*own.stall, *door) : *door;
  return own;
}

http::Limits billed_limits_for(std::optional<std::chrono::milliseconds> piece) {
  http::Limits limits = billed_limits();
  if (piece && limits.stall) limits.stall = *limits.stall + *piece;
  return limits;
}

namespace {

// Tells the loss of the answer noted under `name`, named `what`: the error
// to fail with. A command's answer tells it as it is thrown, so its note goes now.
[[noreturn]] void tell_lost(const paid::Shelf& shelf, const std::string& name, Told told, std::string_view what,
                            std::string_view why) {
  Error lost = Error::message(paid::lost_words(what, why));
  if (told == Told::ByAnswer) shelf.drop_asked(name);
  throw lost;
}

}  // namespace

std::string ask_billed(const Service& service, std::function<Exchange()> send, const paid::Shelf& shelf,
                       const std::string& name, const Billed& billed,
                       std::function<void(const std::string& answer)> keep, std::stop_token stop) {
  // An answer kept or held is given back; one of a call this process began is
  // waited for and kept first. None is asked twice.
  if (std::optional<std::string> kept = shelf.find(name)) return std::move(*kept);
  await_billed(shelf, name, stop);
  if (std::optional<std::string> kept = shelf.find(name)) return std::move(*kept);
  // Paid for, and lost with no word yet: told before anything is asked again.
  if (const std::optional<paid::Shelf::Lost> standing = shelf.standing(name))
    tell_lost(shelf, name, billed.told, standing->what, "its answer was never saved");
  // Before anything is billed: a studio that ends before the answer is kept
  // leaves the note, and the next start or ask tells the answer lost.
  try {
    shelf.note_asked(name, billed.what, billed.settled_by);
  } catch (const Error& refused) {
    throw paid::not_asked(billed.what, refused);
  }
  // Read only by the wait that saw the call end, which the table orders after the call.
  auto answer = std::make_shared<std::string>();
  auto lost = std::make_shared<bool>(false);
  try {
    raced(std::move(stop), [&](const jobs::PauseSignal& pause) {
      return jobs::lasting(shelf.file(name).string(),
                           {[words = service, send = std::move(send), answer, lost, shelf, name, billed] {
                              Exchange sent = send();
                              if (!settled(words, sent)) {
                                *lost = true;
                                throw Error::message(paid::lost_words(billed.what, why_lost(sent)));
                              }
                              // The service's own refusal or error ends what the call may
                              // have made: nothing to keep, so nothing to tell as lost.
                              if (!(sent.response && sent.response->ok())) shelf.drop_asked(name);
                              *answer = billed.read ? billed.read(std::move(sent))
                                                    : engines::answer(words, std::move(sent)).body;
                              return std::int64_t{0};
                            },
                            [keep = std::move(keep), answer, shelf, name](std::int64_t) {
                              keep(*answer);
                              // A keeper may hold the answer in memory and go on: its note
                              // stands until it is written, so a crash meanwhile tells the loss.
                              shelf.drop_asked_once_kept(name);
                            }},
                           pause);
    });
  } catch (const Error& e) {
    // Only a wait that saw the call end reads what it came to.
    if (!e.is_paused() && *lost && billed.told == Told::ByAnswer) shelf.drop_asked(name);  // told by this error
    throw;
  }
  return *answer;
}

std::function<void(const std::string& answer)> keep_of(const Kept& kept) {
  if (kept.keep) return kept.keep;
  return [shelf = kept.shelf, name = kept.name, what = kept.billed.what](const std::string& answer) {
    shelf.keep_or_tell(name, answer, what);
  };
}

void await_billed(const paid::Shelf& shelf, const std::string& name, std::stop_token stop) {
  raced(std::move(stop),
        [&](const jobs::PauseSignal& pause) { return jobs::lasting_outcome(shelf.file(name).string(), pause); });
}

}  // namespace varnelle::engines
