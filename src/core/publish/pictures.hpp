// Where the studio keeps what it paid for outside any job: the Poster
// screen's drawings and the key-art panel's frame choices and drawings. Each
// answer is kept through the door (paid.hpp), under the key of its request,
// before anything reads it or the page gets it: on the shelf of the film whose
// artwork or video it was drawn from (".work/paid/pictures" of a folder that
// holds film.json), else on the studio's own ("paid/pictures" in the
// configuration folder). So a picture lost before the user saved it (the
// window closed, a crash, a reply that never reached the page) is given back
// for the same request without a second paid call.
// Thread-safe: the door is.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/paid.hpp"

namespace varnelle::pictures {

// The shelf for what was drawn from `source` (an artwork, a video).
paid::Shelf shelf_for(App& app, const std::filesystem::path& source);

// Keeps `answer` under `name`. A disk that refuses it leaves it held in
// memory by the door, and the caller goes on: the user gets the picture now,
// and the same request finds it while the studio runs. True when written.
bool keep(const paid::Shelf& shelf, std::string_view name, std::string answer);

}  // namespace varnelle::pictures
