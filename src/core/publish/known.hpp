// What the studio itself posted to a site, as its folders record it: the
// posts to one series (markers, and asks still open), and the series its
// jobs made or asked to make. A lost answer is settled by what is left once
// these are taken out (count.hpp, job.hpp), so another film's post is never
// taken for this film's own.
// The folders are those a request may have been posted from (on_site.hpp),
// every folder the studio's own record names for the site, and every film
// folder of the library that holds its film (a film is a folder of the
// library with a film.json; earlier versions kept no record): the shelf of
// each for the site (markers.hpp), and the work folders of its publish jobs
// for that site.
// The record lies in the studio's configuration folder, per site, so that a
// folder outside any library (the folder of a request made without a film,
// a film folder kept elsewhere) is found too: one file per folder, so two
// jobs that record at once never lose each other's. A folder is recorded
// before its first ask to the site is written: nothing is asked that the
// studio would not find again.
// Thread-safe: reads files; a record is written atomically.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/publish/count.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/request.hpp"

namespace varnelle::publish {

// The folders of the studio that may hold posts to the request's site, each
// once, however it was written or reached.
std::vector<std::filesystem::path> studio_folders(const Settings& request);

// Where the record of the folders that posted, or asked to post, to the site
// at `url` lies: "sites/<16 hex digits of the base address>/folders" in the
// configuration folder, a file "<16 hex digits of the folder>.json" per
// folder: {"folder": the folder as path_key() gives it}. Throws
// Error::message when there is no configuration folder.
std::filesystem::path posting_record(std::string_view url);

// Records `folder` as one that posts to the site at `url`, unless it is
// recorded already. Throws Error::message, saying that nothing was sent and
// what to do, when it cannot: then nothing may be asked of the site.
void record_posting_folder(const std::filesystem::path& folder, std::string_view url);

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
