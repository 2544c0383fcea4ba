#include "core/publish/known.hpp"

#include <fmt/format.h>
#include <set>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/jobs/job.hpp"
#include "core/publish/fnv.hpp"
#include "core/publish/job.hpp"
#include "core/publish/on_site.hpp"
#include "core/publish/site.hpp"
#include "platform/paths.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

// The folder itself, written without a trailing "/".
fs::path folder_itself(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

struct SiteJob {
  jobs::Job job;
  Settings request;
};

// The publish jobs of `folder` for the site of `request`.
std::vector<SiteJob> site_jobs(const fs::path& folder, const Settings& request) {
  std::vector<SiteJob> out;
  for (jobs::Job& job : jobs::list(folder)) {
    if (job.tool != Tool::Publish) continue;
    std::optional<Settings> saved = request_of(job);
    if (saved && base_url(saved->url) == base_url(request.url)) out.push_back({std::move(job), std::move(*saved)});
  }
  return out;
}

// The job's series marker; none when it has none, or one that does not read.
std::optional<SeriesMarker> series_marker_of(const jobs::Job& job) {
  try {
    return find_series_marker(job.work_dir());
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Whether the job made the series its marker names: its request asked for a
// new one, or the marker says what it was made with.
bool made_by(const SeriesMarker& marker, const Settings& request) { return marker.made || !request.series_id; }

// The record of `folder` in the record `dir` (posting_record()).
fs::path record_file(const fs::path& dir, const fs::path& folder) {
  return dir / (hex16(fnv(folder.native())) + ".json");
}

// The folder a record names; none when it does not read.
std::optional<fs::path> recorded_folder(const fs::path& file) {
  try {
    json::Document doc(read_bytes(file));
    return doc.reader().get<fs::path>("folder");
  } catch (const Error&) {
    return std::nullopt;  // none yet, or gone meanwhile
  }
}

// The folders recorded for the site at `url` that are still there.
std::vector<fs::path> recorded_folders(std::string_view url) {
  std::vector<fs::path> out;
  fs::path dir;
  try {
    dir = posting_record(url);
  } catch (const Error&) {
    return out;  // no configuration folder: nothing was recorded
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".json") continue;  // a writer's temporary file
    std::error_code gone;
    if (std::optional<fs::path> folder = recorded_folder(entry.path()); folder && fs::is_directory(*folder, gone))
      out.push_back(std::move(*folder));
  }
  return out;
}

}  // namespace

std::vector<fs::path> studio_folders(const Settings& request) {
  std::vector<fs::path> out;
  // A folder found twice (a record keeps it with links followed) is one: its
  // posts are taken out of a count once.
  std::set<fs::path> found;
  const auto add = [&](const fs::path& folder) {
    if (found.insert(path_key(folder)).second) out.push_back(folder);
  };
  const std::vector<fs::path> own = homes(request);
  for (const fs::path& home : own) add(home);
  for (const fs::path& home : own) {
    std::error_code ec;
    if (!fs::is_regular_file(home / "film.json", ec)) continue;
    // Each film is a folder of the library: the films beside it are the
    // library's. Earlier versions recorded none of them.
    const fs::path library = folder_itself(home).parent_path();
    for (const fs::directory_entry& entry : fs::directory_iterator(library, ec))
      if (entry.is_directory(ec) && fs::is_regular_file(entry.path() / "film.json", ec)) add(entry.path());
  }
  for (const fs::path& folder : recorded_folders(request.url)) add(folder);
  return out;
}

fs::path posting_record(std::string_view url) {
  return paths::app_config_dir() / "sites" / hex16(fnv(base_url(url))) / "folders";
}

void record_posting_folder(const fs::path& folder, std::string_view url) {
  const fs::path key = path_key(folder);
  fs::path dir;
  try {
    dir = posting_record(url);
    const fs::path file = record_file(dir, key);
    if (recorded_folder(file) == key) return;
    make_folder(dir);
    write_atomic(file, json::compact(json::Ordered{{"folder", json::path_text(key)}}));
  } catch (const Error& e) {
    // A full disk's own advice is given once, as the sentence's end.
    throw Error::message(fmt::format(
        "Nothing was sent to the site: the studio's record that {} posts there could not be saved in {} ({}). Free "
        "some space, or make that folder writable, then try again.",
        utf8::lossy(key.native()), dir.empty() ? "its configuration folder" : utf8::lossy(dir.native()), e.reason()));
  }
}

StudioPosts studio_posts(const Settings& request, std::int64_t series_id) {
  StudioPosts out;
  const fs::path own_key = path_key(request.dir);
  for (const fs::path& folder : studio_folders(request)) {
    const bool own = path_key(folder) == own_key;
    const paid::Shelf shelf = site_shelf(folder, request.url);
    for (const std::string& name : shelf.names()) {
      if (!name.ends_with(".json")) continue;
      try {
        if (name.starts_with("ep-")) {
          const std::optional<std::string> text = shelf.find(name);
          const std::optional<EpisodeMarker> marker = text ? read_episode_marker(*text) : std::nullopt;
          if (!marker || marker->series_id != series_id) continue;
          Between made = marker->made;
          if (!made.before) made.before = written_at(shelf.file(name));  // written after the site made it
          out.posts.push_back({made});
        } else if (name.starts_with("asked-") && !own) {
          if (shelf.has("ep-" + name.substr(6))) continue;  // settled: its marker counts
          const std::optional<std::string> text = shelf.find(name);
          const std::optional<EpisodeAsked> asked = text ? read_episode_asked(*text) : std::nullopt;
          if (!asked || asked->episode.series_id != series_id) continue;
          // Sent once its count was read; made or not, as far as the studio knows.
          out.posts.push_back({Between{asked->read.before, std::nullopt}});
        }
      } catch (const Error&) {
        // Gone meanwhile, or not a name of the shelf: it tells of no post.
      }
    }
    for (const SiteJob& one : site_jobs(folder, request)) {
      const std::optional<SeriesMarker> marker = series_marker_of(one.job);
      const std::optional<std::int64_t> job_series = marker ? std::optional(marker->series_id) : std::nullopt;
      if (marker && job_series == series_id && made_by(*marker, one.request)) out.made_series = true;
      const fs::path work = one.job.work_dir();
      for (const EarlierMarker& earlier : earlier_episode_markers(work)) {
        // One that names no episode is of its job's series.
        const std::optional<std::int64_t> of = earlier.episode ? std::optional(earlier.episode->series_id) : job_series;
        if (of == series_id) out.posts.push_back({Between{std::nullopt, written_at(work / earlier.name)}});
      }
    }
  }
  return out;
}

StudioSeries studio_series(const Settings& request, const fs::path& own) {
  StudioSeries out;
  const fs::path own_key = path_key(own);
  for (const fs::path& folder : studio_folders(request))
    for (const SiteJob& one : site_jobs(folder, request)) {
      const fs::path work = one.job.work_dir();
      if (path_key(work) == own_key) continue;
      if (const std::optional<SeriesMarker> marker = series_marker_of(one.job)) {
        if (made_by(*marker, one.request)) out.made.push_back(marker->series_id);
      } else if (std::optional<SeriesAsked> asked = find_series_asked(work)) {
        out.asked.push_back(std::move(*asked));
      }
    }
  return out;
}

}  // namespace varnelle::publish
