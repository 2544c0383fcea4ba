// What the Publish screen fills in by itself before a publish job starts: the
// film's episode cuts and a banner picture (found()), and the series' accent
// colour measured on its poster (tint()).
// Both block (the file system, an ffmpeg run); thread-safe, no shared state.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace varnelle::publish {

struct Found {
  std::vector<std::filesystem::path> episodes;
  std::optional<std::filesystem::path> banner;
};
void to_json(json::Ordered& j, const Found& found);

// The episode videos ("<anything> ep-<digits>.mp4") directly in `dir`, then
// those in `dir`/episodes, where the episode cutter writes them (a cut it
// left half put in place finished first), each group in byte order of the
// names; and the first of "<stem>.banner.jpg", "<stem>.thumbnail.jpg" and
// "<stem>.source-thumbnail.jpg" in `dir` that is a file. Error::io when
// `dir` cannot be listed or that cut cannot be finished.
Found found(const std::filesystem::path& dir, std::string_view stem);

// The accent colour ("#rrggbb") of a picture: the weighted mean colour of its
// strongest hue, measured on a 24 × 36 copy made by ffmpeg; "#808080" for a
// picture without colour.
std::string tint(const std::filesystem::path& picture);

// The colour of raw RGB bytes, three a pixel (bytes left over are ignored).
std::string tint_of(std::string_view rgb);

}  // namespace varnelle::publish
