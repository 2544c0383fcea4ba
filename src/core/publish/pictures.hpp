// Where the studio keeps what it paid for outside any job: the Poster
// screen's drawings and the key-art panel's frame choices and drawings. Each
// answer is kept through the door (paid.hpp), under the key of its request,
// before anything reads it or the page gets it: on the shelf of the film whose
// artwork or video it was drawn from (".work/paid/pictures" of a folder that
// holds film.json), else on the studio's own ("paid/pictures" in the
// configuration folder). So a picture lost before the user saved it (the
// window closed, a crash, a reply that never reached the page) is given back
// for the same request without a second paid call. A disk that refuses it
// leaves it held in memory by the door, and the user is told so
// (Shelf::keep_or_tell): asking again gives it back, and the studio's close
// names it until it is written.
// Thread-safe: the door is.
#pragma once
#include <filesystem>

#include "core/app.hpp"
#include "core/paid.hpp"

namespace varnelle::pictures {

// The shelf for what was drawn from `source` (an artwork, a video).
paid::Shelf shelf_for(App& app, const std::filesystem::path& source);

}  // namespace varnelle::pictures
