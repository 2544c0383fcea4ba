// A publish job's markers: small files in its work folder that record what
// the job put on the site, so that no run, and no job rebuilt for a changed
// request, asks the site for it again.
//   "series.json": {"series_id":42}, and for a series the job made, what it
//     was made with ("made": the series, the poster and the banner);
//   "ep-<n>.json" (then "ep-<n>-2.json" and on, when a marker of another
//     episode holds the name): {"number","video","path","hash","series_id",
//     "title","season"}: the file as uploaded, the series it went into and
//     the title and season it was given.
// Markers written before a key was recorded lack it; readers take what there
// is, and a marker that names no episode counts for part n's own episode.
// Thread-safe: episode markers are written one at a time, process-wide.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/publish/request.hpp"

namespace varnelle::publish {

// What a new series was made with: the fields of its form, and the pictures.
struct Made {
  Series series;
  std::optional<std::filesystem::path> poster;
  std::optional<std::filesystem::path> banner;
  bool operator==(const Made&) const = default;
};

// The series marker: the series the episodes go into, and what it was made
// with when this job made it (none for a chosen series, or a marker written
// before markers recorded it).
struct SeriesMarker {
  std::int64_t series_id = 0;
  std::optional<Made> made;
};
// Throws the I/O error for a marker that cannot be read, and the JSON error
// for one without a whole `series_id`.
SeriesMarker read_series_marker(const std::filesystem::path& marker);
std::string series_marker_text(std::int64_t id, const std::optional<Made>& made = std::nullopt);

// Which episode a marker records: the file as it was uploaded and the series
// it went into.
struct Posted {
  std::filesystem::path path;
  std::string hash;
  std::int64_t series_id = 0;
  bool operator==(const Posted&) const = default;
};

// An episode marker as read: what it records of its episode, and the title
// and season the site was given when the marker says (since markers record them).
struct EpisodeMarker {
  Posted posted;
  std::optional<std::string> title;
  bool season_known = false;
  std::optional<std::uint32_t> season;
};
// The marker's record, or none when it names no episode (written before
// markers did) or cannot be read.
std::optional<EpisodeMarker> read_episode_marker(const std::filesystem::path& marker);

// "ep-<n>.json" for k = 1, else "ep-<n>-<k>.json".
std::filesystem::path marker_name(std::uint32_t n, std::uint32_t k = 1);
bool is_episode_marker(const std::string& name);

// What a job rebuilt for a changed request keeps of its work folder: the
// series marker and every episode marker.
bool is_marker(const std::filesystem::path& name);

// Whether a marker in `work` records the episode `wanted`, part n's: one that
// names this file, as uploaded, in this series, or one that names no episode
// under part n's own name. Markers of other episodes are left alone.
bool on_the_site(const std::filesystem::path& work, std::uint32_t n, const Posted& wanted);

// Writes the marker of episode `posted`, added as part n with `title` and
// `season`, under the first of its names that is free or already records it.
void write_episode_marker(const std::filesystem::path& work, std::uint32_t n, const Posted& posted,
                          std::int64_t number, const std::string& video, const std::string& title,
                          std::optional<std::uint32_t> season);

}  // namespace varnelle::publish
