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
//     {"number","video","path","hash","series_id","title","season",
//     "made_between"}: when the site made it, as far as the studio knows
//     ([after, before], unix milliseconds; count.hpp).
// Before the site is asked to make either, what is asked is written down
// beside where its marker will go, with what the site listed just before.
// A refusal, or a request that never left, lets go of it. One that stays (a
// crash between the site's answer and the marker, or an answer lost) is
// settled by the next run by what the site lists of this very request
// (job.hpp): a series listed since, under the web address asked for; an
// episode of the series listed with the title and the uploaded video asked
// for, or the series' episode count.
//   "series-asked.json" in the job's work folder: {"listed":[ids],"made":{…}}.
//   "asked-<key>.json" beside the episode's marker: its marker's fields, the
//     stored video, the series' episodes the site listed ("listed") and when
//     that count was read ("listed_between") and no number; "chosen"
//     ("on_site" or "post") once the user chose for it.
// Either ask gets "lost_at" (unix milliseconds) once its answer was lost
// with its outcome unknown (a 5xx, a dropped line, a cut answer, a stall):
// the site may go on with it for a while (client.hpp's kSiteSettle), and
// "not there" settles it only once that time has passed since. An ask
// without it (a crash while the call was out, or an earlier version's)
// counts that time from when it was sent: when the count it kept was read,
// else its file's time.
// An ask made for an answer an earlier version lost without keeping its ask
// (earlier.hpp) lacks what that version never recorded: the series listed
// before a series ask, the count and the video of an episode's.
// Earlier versions kept episode markers in the job's work folder as
// "ep-<n>.json" (then "ep-<n>-<k>.json"), the oldest naming no episode; they
// are still read, and never written. Markers written before they kept
// "made_between" are known made only before their file's time.
// Thread-safe: the door is; the rest reads files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/paid.hpp"
#include "core/publish/count.hpp"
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

// A new series the site was asked to make: the ids it listed just before
// (none: not recorded), what it was asked with, and when its answer was lost.
struct SeriesAsked {
  std::optional<std::vector<std::int64_t>> listed;
  Made made;
  std::optional<std::uint64_t> lost;
};
// Written (atomically, not held: nothing is asked unless it is written).
void write_series_asked(const std::filesystem::path& work, const SeriesAsked& asked);
// None when nothing was asked, or its record does not read.
std::optional<SeriesAsked> find_series_asked(const std::filesystem::path& work);
// Lets go of the ask once the site refused it; one that cannot go stays, and
// the next run settles it by what the site lists.
void forget_series_asked(const std::filesystem::path& work);
// Notes on the ask, when it still stands, that its answer was lost at `at`.
// Throws the write's error.
void note_series_lost(const std::filesystem::path& work, std::uint64_t at);
// When the settling time of the ask began (unix milliseconds): when its
// answer was lost, else when it was sent.
std::uint64_t series_settling_since(const std::filesystem::path& work, const SeriesAsked& asked);

// An episode the site holds: the file as it was uploaded, the series it went
// into, and the title and season it was given, where the marker says.
struct EpisodeMarker {
  std::filesystem::path path;
  std::optional<std::string> hash;  // none: an earlier marker that named no episode
  std::int64_t series_id = 0;
  std::optional<std::string> title;
  bool season_known = false;
  std::optional<std::uint32_t> season;
  Between made;  // when the site made it; for an ask, `after` alone
};
// The marker in `text`; none when it names no episode or does not read.
std::optional<EpisodeMarker> read_episode_marker(const std::string& text);
std::string episode_marker_text(std::int64_t number, const std::string& video, const EpisodeMarker& episode);

// What the user chose for an ask that nothing on the site could settle.
enum class Choice {
  OnSite,  // the site holds the episode: "on_site"
  Post,    // it does not, so post it: "post"
};
// Read from "on_site" or "post"; any other value fails the reading.
void read_record(const json::Reader& r, Choice& out);

// An episode the site was asked to add: its marker but for the number, the
// stored name of the video (empty: not recorded), how many episodes the
// series listed just before (none: not recorded) and when that was read,
// what the user chose for it, once nothing else could tell, and when its
// answer was lost.
struct EpisodeAsked {
  EpisodeMarker episode;
  std::string video;
  std::optional<std::uint32_t> listed;
  std::optional<Choice> chosen;
  Between read;
  std::optional<std::uint64_t> lost;
};
// None when it does not read.
std::optional<EpisodeAsked> read_episode_asked(const std::string& text);
// The name its record is kept under, beside the marker of the same file and series.
std::string episode_asked_name(std::int64_t series_id, const std::filesystem::path& path);
// The asks for episodes of the series `series_id` that lie on `shelf`, by
// their names; one that does not read asks for nothing.
std::vector<std::pair<std::string, EpisodeAsked>> episodes_asked(const paid::Shelf& shelf, std::int64_t series_id);
// Writes `asked` under `name` on `shelf` (atomically, not held: nothing is
// asked unless it is written). Throws the write's error.
void write_episode_asked(const paid::Shelf& shelf, const std::string& name, const EpisodeAsked& asked);
// Notes on the ask `name`, when it still stands, that its answer was lost at
// `at`. Throws the write's error.
void note_episode_lost(const paid::Shelf& shelf, const std::string& name, std::uint64_t at);
// When the settling time of the ask `name` began (unix milliseconds): when
// its answer was lost, else when it was sent.
std::uint64_t episode_settling_since(const paid::Shelf& shelf, const std::string& name, const EpisodeAsked& asked);

// When the file was last written, in unix milliseconds; none when that
// cannot be read.
std::optional<std::uint64_t> written_at(const std::filesystem::path& file);

// The shelf of the folder `folder` for the site at `url`: what was posted
// there from jobs of that folder. ".work/paid/sites/<16 hex digits of the
// base address>".
paid::Shelf site_shelf(const std::filesystem::path& folder, std::string_view url);
// The name of the marker of the file `path` in the series `series_id`.
std::string episode_marker_name(std::int64_t series_id, const std::filesystem::path& path);

// What a job rebuilt for a changed request keeps of its work folder: the
// series marker, the series asked for, and the episode markers of earlier
// versions.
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
