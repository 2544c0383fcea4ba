// Cover pictures of the Combine screen and stills for key art, each a JPEG
// that ffmpeg writes to its standard output; and the saving of a cover the
// page made. Covers of one film asked for at once (within 20 ms) share
// ffmpeg runs, four to a run, which write their JPEGs into a temporary
// folder; nothing else is written but a saved cover.
// Every call blocks the caller's thread until ffmpeg has ended.
// Thread-safe: the asks gathered for shared runs, like the film's facts
// (ffmpeg::probe_shared), are behind their own mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/probe.hpp"

namespace varnelle::combine {

// A moment as ffmpeg's "-ss" takes it: seconds with three decimals (1500 → "1.500").
std::string seconds_text(std::uint64_t ms);

// Where a narrow picture sits over its blurred fill: its width at the
// frame's height, made even, and its distance from the left edge.
struct Foreground {
  std::uint32_t width = 0;
  std::uint32_t x = 0;
  bool operator==(const Foreground&) const = default;
};

// The foreground of a source much narrower than the width × height frame
// (its shape below 0.7 of the frame's); none for any other source and for
// one whose picture size is unknown. `place` runs from 0 (left) to 1
// (right); values outside are the nearer end, and not a number is 0.
std::optional<Foreground> foreground(const ffmpeg::MediaFacts& facts, std::uint32_t width, std::uint32_t height,
                                     double place);

// The filter graphs a cover is tried with, in order: over a blurred fill
// (when there is a foreground), with the enhancement first when asked; then
// filled and centre-cropped, likewise.
std::vector<std::string> frame_graphs(const std::optional<Foreground>& fg, std::uint32_t width, std::uint32_t height,
                                      bool enhance);

// A JPEG of exactly width × height of the video at `at_ms`, the same bytes
// whether from a shared run or alone. The graphs are tried in order while
// ffmpeg fails (a shared run tries the first; an ask it made no picture for
// is tried alone). Throws the probe's error,
// Error::missing("ffmpeg"), Error::io when ffmpeg cannot start,
// Error::message when ffmpeg makes no picture (a moment past the end; no
// further graph is tried), and Error::failed("ffmpeg", the last attempt's
// standard error, trimmed) when every graph fails.
std::string frame(const std::filesystem::path& video, std::uint64_t at_ms, std::uint32_t width, std::uint32_t height,
                  bool enhance, double place);

// A JPEG of the video at `at_ms` that fits into size × size, its shape kept.
// Throws Error::missing("ffmpeg"), Error::io when ffmpeg cannot start, and
// Error::message when ffmpeg fails or makes no picture.
std::string still(const std::filesystem::path& video, std::uint64_t at_ms, std::uint32_t size);

// Writes a cover atomically to `dir`/`name` and answers that path, but only a
// plain lower-case ".jpg" name (no separator, no leading dot, no NUL, which
// would cut the name short) in an existing folder, and bytes that begin
// FF D8; anything else is Error::message "That picture can not be saved
// here.". A failed write is Error::io.
std::filesystem::path save_cover(const std::filesystem::path& dir, std::string_view name, std::string_view jpeg);

}  // namespace varnelle::combine
