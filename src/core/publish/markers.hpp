// A publish job's markers: what the studio put on a publishing site, so that
// no run, no job rebuilt for a changed request and no other request to the
// same series asks the site for it again. What the site made is kept like a
// paid answer, through the door (paid.hpp): a marker the disk refuses is held
// in memory under its own name until the next look at it writes it.
//   The series marker, "series.json" in the job's work folder:
//     {"series_id":42}, and for a series the job made, what it was made with
//     ("made": the series, the poster and the banner, with the pictures'
//     hashes as they were sent).
//   Episode markers, on the shelf of the job's folder for the site
//     (site_shelf), one per series and episode file, named by both:
//     {"number","video","path","hash","series_id","title","season"}.
// Earlier versions kept episode markers in the job's work folder as
// "ep-<n>.json" (then "ep-<n>-<k>.json"), the oldest naming no episode; they
// are still read, and never written.
// Thread-safe: the door is; the rest reads files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paid.hpp"
#include "core/publish/request.hpp"

namespace varnelle::publish {

// What a new series was made with: the fields of its form, and the pictures
// with their hashes as sent (none in markers written before they were kept).
struct Made {
  Series series;
  std::optional<std::filesystem::path> poster;
  std::optional<std::filesystem::path> banner;
  std::optional<std::string> poster_hash;
  std::optional<std::string> banner_hash;
  bool operator==(const Made&) const = default;
};

// The series marker: the series the episodes go into, and what it was made
// with when the job made it (none for a chosen series, or a marker written
// before markers recorded it).
struct SeriesMarker {
  std::int64_t series_id = 0;
  std::optional<Made> made;
};
std::string series_marker_text(std::int64_t id, const std::optional<Made>& made = std::nullopt);
// The series marker of the job whose work folder is `work`, through the door;
// none before the job has one. Throws the JSON error for one without a whole
// `series_id`.
std::optional<SeriesMarker> find_series_marker(const std::filesystem::path& work);
// Keeps it through the door; a write the disk refuses is held and rethrown.
void keep_series_marker(const std::filesystem::path& work, const std::string& text);

// An episode the site holds: the file as it was uploaded, the series it went
// into, and the title and season it was given, where the marker says.
struct EpisodeMarker {
  std::filesystem::path path;
  std::optional<std::string> hash;  // none: an earlier marker that named no episode
  std::int64_t series_id = 0;
  std::optional<std::string> title;
  bool season_known = false;
  std::optional<std::uint32_t> season;
};
// The marker in `text`; none when it names no episode or does not read.
std::optional<EpisodeMarker> read_episode_marker(const std::string& text);
std::string episode_marker_text(std::int64_t number, const std::string& video, const EpisodeMarker& episode);

// The shelf of the folder `folder` for the site at `url`: what was posted
// there from jobs of that folder. ".work/paid/sites/<16 hex digits of the
// base address>".
paid::Shelf site_shelf(const std::filesystem::path& folder, std::string_view url);
// The name of the marker of the file `path` in the series `series_id`.
std::string episode_marker_name(std::int64_t series_id, const std::filesystem::path& path);

// What a job rebuilt for a changed request keeps of its work folder: the
// series marker and the episode markers of earlier versions.
bool is_marker(const std::filesystem::path& name);

// An episode marker an earlier version left in a work folder: its file name,
// and what it records, none for one that names no episode.
struct EarlierMarker {
  std::string name;
  std::optional<EpisodeMarker> episode;
};
std::vector<EarlierMarker> earlier_episode_markers(const std::filesystem::path& work);
// The part n of "ep-<n>.json"; none for any other name.
std::optional<std::uint32_t> earlier_part(std::string_view name);

}  // namespace varnelle::publish
