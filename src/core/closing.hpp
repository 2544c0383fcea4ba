// What the studio's close asks of the core. Whatever the core holds only in
// memory (a paid answer, a begun drawing, the marker of what a site made:
// each kept through the door, paid.hpp) goes with the process, so the close
// writes it now when the disk takes it, and names for the user what the disk
// still refuses. It sits at the top of the core: it reads the films' titles.
// Thread-safe: the door is; films are only read.
#pragma once
#include <string>
#include <vector>

namespace varnelle::closing {

// Writes every answer held in memory that the disk takes now, and names each
// one it still refuses, in the order of their files: the title of the film it
// belongs to and what it is ("Dock Talk: the engine's reply for cue 3"), or
// only what it is when it belongs to no film.
std::vector<std::string> write_held();

}  // namespace varnelle::closing
