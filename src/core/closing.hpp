// What the studio's close asks of the core. Whatever the core holds only in
// memory (a paid answer, a begun drawing, the marker of what a site made:
// each kept through the door, paid.hpp) goes with the process, so the close
// writes it now when the disk takes it, and names for the user what the disk
// still refuses. It sits at the top of the core: it reads the films' titles.
// Thread-safe: the door is; films are only read.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/jobs/running.hpp"

namespace varnelle::closing {

// An answer held only in memory as the close tells of it: `words`, what the
// user reads, and `id`, the identity of this hold. Another answer held later,
// even under the same file and in the same words, has another id, so it is
// told of again.
struct Held {
  std::string id;
  std::string words;
  bool operator==(const Held&) const = default;
};

// Writes every answer held in memory that the disk takes now, and names each
// one it still refuses, in the order of their files: the title of the film it
// belongs to and what it is ("Dock Talk: the engine's reply for cue 3"), or
// only what it is when it belongs to no film.
std::vector<Held> write_held();

// The words of each, in order.
std::vector<std::string> words_of(const std::vector<Held>& held);

// The quit's part of a close the user has agreed to: every job pauses and
// the calls they began are waited for (Running::close), and only then is
// `held` asked again. Answers what it names when that holds anything `told`
// (what this close told the user of before) did not, by identity: an answer
// that landed during the waits on a disk that refuses it, for which the
// close is refused once, as for one held before. Answers none when there is
// nothing new to tell.
std::vector<Held> held_after_waits(jobs::Running& running, const std::vector<Held>& told,
                                   const std::function<std::vector<Held>()>& held = write_held);

}  // namespace varnelle::closing
