// What the site holds from this studio, by its markers, and the rule that a
// request never changes it silently: a series a job made keeps the words,
// prices, flags and pictures it was made with, and an episode keeps its
// title, its season and the cut that was sent, since the studio cannot change
// any of them on the site. A request that asks otherwise is refused before
// anything is sent, with what the site holds and where to change it.
// Every request to a series reads the markers of that series, whatever form
// it takes (a new series, a series picked on the site, a resume, a changed
// request), in each folder it may have been posted from: the folder that
// keeps its job, and each episode file's own folder and the film folder
// above it (a request made without a film keeps its job beside its first
// episode).
// Thread-safe: reads files, and writes a marker the door held (paid.hpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/request.hpp"

namespace varnelle::publish {

// The folders the request's episodes may have been posted from (see above).
std::vector<std::filesystem::path> homes(const Settings& request);
// Whether two paths name the same folder, written alike but for "." and ".."
// parts and a trailing "/".
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// Adds `folder` to `folders` unless it is there already.
void add_folder(std::vector<std::filesystem::path>& folders, const std::filesystem::path& folder);

// The markers of each episode file of `request` in the series `series_id` of
// its site, by the request's order: none for a file the site does not hold
// from the studio, more than one only when an earlier version posted a file
// twice.
std::vector<std::vector<EpisodeMarker>> posted_into(const Settings& request, std::int64_t series_id);

// Whether `markers` say the site holds the file as it is now (`hash`): one
// records that hash, or one names no hash (an earlier version's).
bool holds_as_is(const std::vector<EpisodeMarker>& markers, const std::string& hash);

// The series the request posts into: the one it picked on the site, or the
// one the job whose work folder is `work` made; none before that is made.
std::optional<std::int64_t> series_of(const std::filesystem::path& work, const Settings& request);

// Throws Error::message naming each detail the site holds that `request`,
// run as the job whose work folder is `work`, would change, in the user's
// words, in the request's order (the series first, then its episodes), then
// a picture of the series that differs from the one it was made with, each
// with the series' address on the site; nothing when the site would show
// what the request asks. `saved` is the request the job last ran with: it
// says what a series marker written before markers recorded it was made with.
void refuse_changes_on_site(const std::filesystem::path& work, const std::optional<Settings>& saved,
                            const Settings& request);

// Throws posted_as_another_cut() for the first episode file of `request` that
// the site holds as another cut. Reads every such file whole: a start asks
// it, and each episode part of its own file only.
void refuse_other_cuts(const std::filesystem::path& work, const Settings& request);

// Throws the refusal of a poster or banner that differs from the one the
// series was made with, by the job whose work folder is `work`.
void refuse_changed_pictures(const std::filesystem::path& work, const Settings& request);

// The refusal of an episode file the site holds as another cut.
Error posted_as_another_cut(const std::filesystem::path& file, std::string_view url, std::int64_t series_id);

}  // namespace varnelle::publish
