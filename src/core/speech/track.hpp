// The voice track of a Khmer subtitle file, and the files that lie beside a
// track (its timing file, one track per speaker).
// Thread-safe: no shared state.
#pragma once
#include <filesystem>
#include <string_view>

namespace varnelle::track {

// The subtitle file's path with its extension replaced by "wav"
// (film.km.srt → film.km.wav; a name without one gets ".wav" appended).
std::filesystem::path out_path(const std::filesystem::path& srt);

// The file in the track's folder named after the track's file name without
// one trailing ".wav" (lower case only), a dot and `suffix`: film.km.wav and
// "voice-timing.json" give film.km.voice-timing.json, while mix.WAV keeps its
// whole name. A track without a file name, or with one that is not valid
// UTF-8, counts as "out.wav".
std::filesystem::path beside(const std::filesystem::path& track, std::string_view suffix);

// Whether a voice job making `track` writes a file named `name` in the
// track's folder: the track, its timing file or a speaker's track
// ("film.km.S2.wav"). Compared without case, as a disk that ignores case
// compares names.
bool writes(const std::filesystem::path& track, std::string_view name);

}  // namespace varnelle::track
