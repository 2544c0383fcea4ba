// A film's files each own their name: the imported source, and every file a
// step writes into the folder (transcript, Khmer subtitles, voice track and
// the files beside it, export, sample, covers). The import never names its
// copy as a step's file, and a step refuses to write over the film's source.
// Names are compared as a disk that ignores case (the default on macOS) sees
// them. Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/manifest.hpp"

namespace varnelle::manifest {

// Whether a step writes a file of this name into the folder of a film of
// this stem, where an imported file of that name would be written over:
// everything Khmer but subtitles ("<stem>.km.wav" and the files beside it,
// "<stem>.km.mp4", "<stem>.km.sample.mp4", their music and chunks), a
// transcript's speakers file, the covers, the writers' temporary files, and
// the folder's own film.json and glossary.json. A subtitle file under a
// transcript's or the Khmer subtitles' name is that very file (the Translate
// and Voice screens take a dropped .srt so), and a download writes only into
// the film it makes.
bool is_step_name(std::string_view stem, std::string_view name);

// The name the import gives its copy: the stem, the rest of the title from
// its first "." and the extension ("interview.en.mkv"). When a step writes
// that name, the rest is left out ("harbour-talk.km.mp4" becomes
// "harbour-talk.mp4"); when the folder's own records take even that,
// "-imported" follows the stem ("film-imported.json").
std::string import_name(std::string_view stem, std::string_view rest, std::string_view ext);

// Whether the file `name` in the film's folder is the film's source.
bool is_source(const Film& film, std::string_view name);

// The refusal of a step whose output `what` ("The export") would be written
// over the film's source: a film imported under that output's name before
// the import kept such names free.
Error over_source(const Film& film, std::string_view what);

}  // namespace varnelle::manifest
