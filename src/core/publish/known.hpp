// What the studio itself posted to a site, as its folders record it: the
// posts to one series (markers, and asks still open), and the series its
// jobs made or asked to make. A lost answer is settled by what is left once
// these are taken out (count.hpp, job.hpp), so another film's post is never
// taken for this film's own.
// The folders are those a request may have been posted from (on_site.hpp),
// and every film folder of the library that holds its film (a film is a
// folder of the library with a film.json): the shelf of each for the site
// (markers.hpp), and the work folders of its publish jobs for that site.
// Thread-safe: reads files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/publish/count.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/request.hpp"

namespace varnelle::publish {

// The folders of the studio that may hold posts to the request's site.
std::vector<std::filesystem::path> studio_folders(const Settings& request);

// The posts to the series `series_id` the studio knows of, but the asks of
// the request's own folder, which are what is being settled: every marker
// (one an earlier version wrote without times is known made only before its
// file's time), and every other folder's ask whose outcome is still unknown
// to the studio (one the user chose for too: its run has not settled it).
struct StudioPosts {
  std::vector<KnownPost> posts;
  bool made_series = false;  // a job of the studio made the series: it began empty
};
StudioPosts studio_posts(const Settings& request, std::int64_t series_id);

// The series on the request's site that jobs of the studio made, and the
// new series they asked for whose outcome is unknown, but those of the job
// whose work folder is `own`.
struct StudioSeries {
  std::vector<std::int64_t> made;
  std::vector<SeriesAsked> asked;
};
StudioSeries studio_series(const Settings& request, const std::filesystem::path& own);

}  // namespace varnelle::publish
