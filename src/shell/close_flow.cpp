#include "shell/close_flow.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace varnelle::shell {

namespace {

// "an answer is held", "2 answers are held"
std::string held_words(std::size_t count) {
  return count == 1 ? "an answer is held" : fmt::format("{} answers are held", count);
}

}  // namespace

void CloseFlow::close(std::function<bool()> ending, std::function<void()> kept) {
  closes_.push_back({std::move(ending), std::move(kept)});
  if (waiting_ || settling_) {
    // A second close waits for the same answer, within the same bound; the
    // page shows that the studio is already closing.
    if (window_.page_ready()) window_.ask(0, told_, true);
    return;
  }
  told_ = window_.held();
  if (!window_.page_ready()) {
    if (told_.empty()) {
      conclude(true);  // no page that could hold anything
    } else {
      keep_unasked();
    }
    return;
  }
  ask_page(told_);
}

void CloseFlow::ask_page(const std::vector<closing::Held>& held) {
  waiting_ = ++serial_;
  window_.start_bound(waiting_);
  window_.ask(waiting_, held, false);
}

void CloseFlow::answered(std::uint64_t ask, Answer answer) {
  if (ask != waiting_) {
    // A late answer to a close the bound kept ends nothing. A page that
    // agreed has closed its screens: they are given back, unless a close
    // now under way decides for it.
    if (late_.erase(ask) && answer == Answer::Agree && !waiting_ && !settling_) window_.tell_kept();
    return;
  }
  if (answer == Answer::Failed && !told_.empty()) {
    // No answer is the page's silence: it never ends a close while an answer is held.
    window_.stop_bound();
    waiting_ = 0;
    finish(false);
    return;
  }
  conclude(answer != Answer::Refuse);
}

void CloseFlow::bound_passed(std::uint64_t ask) {
  if (ask != waiting_) return;
  if (told_.empty()) {
    window_.log("the page did not answer the close in time; closing");
    conclude(true);
    return;
  }
  window_.log(fmt::format("the page did not answer the close in time; the studio stays open, as {} only in memory",
                          held_words(told_.size())));
  late_.insert(ask);
  waiting_ = 0;
  finish(false);
}

void CloseFlow::conclude(bool end) {
  window_.stop_bound();
  waiting_ = 0;
  if (end && !settled_) {
    settling_ = true;
    window_.settle(told_);
    return;
  }
  finish(end);
}

void CloseFlow::settled(std::vector<closing::Held> held) {
  settling_ = false;
  settled_ = true;
  if (held.empty()) {
    finish(true);
    return;
  }
  // An answer that landed during the waits, on a disk that refuses it, is
  // told as those held earlier are: the close is refused once for it.
  told_ = std::move(held);
  if (!window_.page_ready()) {
    keep_unasked();
    return;
  }
  window_.log(fmt::format("after the quit's waits {} only in memory; the page is asked again", held_words(told_.size())));
  ask_page(told_);
}

void CloseFlow::keep_unasked() {
  window_.log(fmt::format("no page can tell of what is held only in memory ({}); the studio stays open",
                          fmt::join(closing::words_of(told_), "; ")));
  finish(false);
}

void CloseFlow::finish(bool end) {
  bool quit = false;
  for (Close& c : std::exchange(closes_, {})) {
    if (!end) {
      if (c.kept) c.kept();
    } else if (c.ending && c.ending()) {
      quit = true;
    }
  }
  if (quit) {
    window_.quit();
    return;
  }
  // The studio stays: jobs start again as the user starts them, and the
  // page, which may have agreed to the close, takes edits again.
  if (settled_) {
    window_.reopen();
    settled_ = false;
  }
  window_.tell_kept();
}

}  // namespace varnelle::shell
