/*
 * Compares a publish request with the markers of what the site already has, and throws a refusal
 * worded for the user where they differ. homes() gathers the folders to search, posted_into()
 * collects each episode's markers from their shelves and from the work folders of earlier jobs,
 * and holds() joins these with the series marker. refuse_changes_on_site() then compares words,
 * prices and flags, and after them the pictures, while refuse_other_cuts() compares the hashes of
 * the episode files. Nothing is kept between calls: each reads the markers again.
 */
#include "core/publish/on_site.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/cloud.hpp"
#include "core/jobs/job.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/publish/job.hpp"
#include "core/publish/site.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShown = 60;  // characters of a text shown in a message

std::string shown(const std::string& text) {
  if (text.empty()) return "empty";
  const std::string start = engines::first_chars(text, kShown);
  // Both sizes are in bytes, so a text returned whole gets no ellipsis, even when its 60
  // characters take more than 60 bytes.
  return fmt::format("\"{}{}\"", start, start.size() < text.size() ? "…" : "");
}

std::string picture(const char* what, const std::optional<fs::path>& path) {
  if (!path) return fmt::format("the series has no {}", what);
  return fmt::format("the series' {} is {}", what, path->filename().string());
}

// What `asked` changes of the series as it was made, field by field in the
// order of its form.
void series_changes(const Made& made, const Made& asked, std::vector<std::string>& out) {
  // Each phrase gives the value in `was`, not the one now asked for, because the refusal tells the
  // user what to put back.
  const Series& was = made.series;
  const Series& now = asked.series;
  // The words are built before the call whether or not the field changed, so building them has to
  // work for equal values too.
  const auto field = [&](bool changed, std::string words) {
    if (changed) out.push_back(std::move(words));
  };
  const auto text = [&](const char* what, const std::string& a, const std::string& b) {
    field(a != b, fmt::format("the series' {} is {}", what, shown(a)));
  };
  text("title", was.title, now.title);
  text("web address", was.slug, now.slug);
  text("Khmer title", was.title_km, now.title_km);
  text("synopsis", was.synopsis, now.synopsis);
  text("Khmer synopsis", was.synopsis_km, now.synopsis_km);
  field(was.free_episodes != now.free_episodes, fmt::format("the series has {} free episodes", was.free_episodes));
  field(was.episode_price != now.episode_price, fmt::format("the series' episode price is {}", was.episode_price));
  // As the site was sent them.
  field(price_text(was.full_price) != price_text(now.full_price),
        fmt::format("the series' full price is {}", price_text(was.full_price)));
  // Two amounts that price_text writes alike are no change, even if their stored values differ.
  field(price_text(was.full_price_was) != price_text(now.full_price_was),
        fmt::format("the series' price before the discount is {}", price_text(was.full_price_was)));
  field(was.views_base != now.views_base, fmt::format("the series' starting views are {}", was.views_base));
  text("credit", was.credit, now.credit);
  text("colour", was.color, now.color);
  field(was.published != now.published, was.published ? "the series is published" : "the series is a draft");
  field(was.featured != now.featured,
        was.featured ? "the series is featured on the home page" : "the series is not featured");
  field(was.genres != now.genres, "the series has the genres first chosen");
  // Only the paths are compared here. A picture replaced under the same path is found by its hash
  // in refuse_changed_pictures().
  field(made.poster != asked.poster, picture("poster", made.poster));
  field(made.banner != asked.banner, picture("banner", made.banner));
}

// The request's episode of that file, numbered from 1; none when it has none.
std::optional<std::size_t> number_of(const Settings& request, const fs::path& path) {
  // Paths are compared as written, without resolving ".." or asking the disk, and the first match
  // wins, so a file listed twice is found at its first place only.
  for (std::size_t i = 0; i < request.episodes.size(); ++i)
    if (request.episodes[i].path == path) return i + 1;
  return std::nullopt;
}

std::string season_words(std::size_t n, const std::optional<std::uint32_t>& season) {
  return season ? fmt::format("episode {} is in season {}", n, *season) : fmt::format("episode {} has no season", n);
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  // Works on the text alone, so links are not followed. "a/./b/" becomes "a/b/", whose empty file
  // name makes parent_path() give "a/b"; the root "/" has no relative part and stays as it is.
  const auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

void add_folder(std::vector<fs::path>& folders, const fs::path& folder) {
  if (std::none_of(folders.begin(), folders.end(), [&](const fs::path& f) { return same_folder(f, folder); }))
    folders.push_back(folder);
}

std::vector<fs::path> homes(const Settings& request) {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& folder) { add_folder(out, folder); };
  add(request.dir);
  for (const Episode& episode : request.episodes) {
    const fs::path folder = episode.path.parent_path();
    add(folder);
    std::error_code ec;
    // Climbs from the episode's folder to the nearest one with film.json and stops there: for
    // /a/film/s1/e1.mp4 and /a/film/film.json it adds /a/film/s1, then /a/film. A folder that
    // cannot be looked at counts as having none, and the root itself is not tried.
    for (fs::path up = folder; up.has_relative_path(); up = up.parent_path())
      if (fs::is_regular_file(up / "film.json", ec)) {
        add(up);
        break;
      }
  }
  return out;
}

namespace {

// The series a saved job posts into; none when it has none, or its marker does not read.
std::optional<std::int64_t> series_of_job(const jobs::Job& job, const Settings& saved) {
  // A bad marker in one old job must not stop the search through the others, so it counts as no
  // series.
  try {
    return series_of(job.work_dir(), saved);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Adds the episode markers earlier versions left in the work folders of the
// publish jobs of `folder` for the request's site.
void add_earlier(const fs::path& folder, const Settings& request, std::int64_t series_id,
                 std::vector<std::vector<EpisodeMarker>>& out) {
  for (const jobs::Job& job : jobs::list(folder)) {
    if (job.tool != Tool::Publish) continue;
    const std::optional<Settings> saved = request_of(job);
    // A job whose request cannot be had is passed over as well, since nothing then tells which
    // site its markers speak of.
    if (!saved || base_url(saved->url) != base_url(request.url)) continue;
    // The outer none means not looked up yet, the inner one that the job has no readable series.
    // Without the two levels a failed lookup would be repeated for each marker.
    std::optional<std::optional<std::int64_t>> job_series;  // read once, when needed
    for (const EarlierMarker& earlier : earlier_episode_markers(job.work_dir())) {
      std::optional<EpisodeMarker> marker = earlier.episode;
      if (!marker) {
        // One that names no episode counts for part n's, in the series of the
        // job whose folder holds it, as that job's request had them.
        const std::optional<std::uint32_t> n = earlier_part(earlier.name);
        // Parts count from 1, so "ep-3.json" stands for saved->episodes[2]; a number outside the
        // saved list names no file.
        if (!n || *n < 1 || *n > saved->episodes.size()) continue;
        if (!job_series) job_series = series_of_job(job, *saved);
        if (*job_series != series_id) continue;
        const Episode& episode = saved->episodes[*n - 1];
        // With no hash recorded, holds_as_is() will accept whatever cut the file holds now.
        marker = EpisodeMarker{episode.path, std::nullopt, series_id, episode.title, true, saved->season};
      }
      if (marker->series_id != series_id) continue;
      // The place is looked up in the current request, which may list other episodes, or the same
      // ones in another order, than the saved one.
      const std::optional<std::size_t> n = number_of(request, marker->path);
      if (!n) continue;
      // A marker written before it recorded them: its job's request says.
      if (!marker->title)
        if (const auto m = number_of(*saved, marker->path)) marker->title = saved->episodes[*m - 1].title;
      // The flag is needed because an empty season is itself an answer: the episode was posted
      // without one.
      if (!marker->season_known) {
        marker->season_known = true;
        marker->season = saved->season;
      }
      // `out` must already have one entry per episode of the request, as posted_into() sizes it.
      out[*n - 1].push_back(std::move(*marker));
    }
  }
}

// What the site holds that a request may ask otherwise: the series it posts
// into, what that was made with when its job made it, and its episodes.
struct Holds {
  std::optional<std::int64_t> series_id;
  std::optional<SeriesMarker> marker;  // the job's own, for a new series
  // One entry per episode of the request, in its order, or no entries at all while there is no
  // series.
  std::vector<std::vector<EpisodeMarker>> posted;
};

Holds holds(const fs::path& work, const Settings& request) {
  Holds out;
  // A series picked on the site leaves `marker` empty, so changes() compares only its episodes and
  // not the series' own fields.
  if (request.series_id) {
    out.series_id = request.series_id;
  } else {
    try {
      out.marker = find_series_marker(work);
    } catch (const Error&) {
      // A marker that does not read says nothing of the site.
    }
    if (out.marker) out.series_id = out.marker->series_id;
  }
  if (out.series_id) out.posted = posted_into(request, *out.series_id);
  return out;
}

std::vector<std::string> changes(const Holds& held, const std::optional<Settings>& saved, const Settings& request) {
  std::vector<std::string> out;
  if (!held.series_id) return out;
  if (!request.series_id && held.marker) {
    std::optional<Made> made = held.marker->made;
    // The job's last request stands in for a marker without `made`, but only if it too asked for a
    // new series. With neither, the series' fields go uncompared.
    if (!made && saved && !saved->series_id) made = Made{saved->series, saved->poster, saved->banner, {}, {}};
    if (made) series_changes(*made, Made{request.series, request.poster, request.banner, {}, {}}, out);
  }
  for (std::size_t i = 0; i < held.posted.size(); ++i) {
    std::vector<std::string> said;  // a file posted twice (cut again) may say the same twice
    const auto say = [&](std::string words) {
      if (std::find(said.begin(), said.end(), words) == said.end()) said.push_back(std::move(words));
    };
    // Each marker is compared by itself, so a file posted under two titles is reported even when
    // the request matches one of them.
    for (const EpisodeMarker& episode : held.posted[i]) {
      if (episode.title && *episode.title != request.episodes[i].title)
        say(fmt::format("episode {}'s title is {}", i + 1, shown(*episode.title)));
      // The optionals are compared whole, so going from season 2 to none is a change too, told as
      // "episode 1 is in season 2".
      if (episode.season_known && episode.season != request.season) say(season_words(i + 1, episode.season));
    }
    out.insert(out.end(), said.begin(), said.end());
  }
  return out;
}

// The file's hash now; none when it cannot be read, which proves no change
// (its own part reports it).
std::optional<std::string> hash_now(const fs::path& file) {
  try {
    return manifest::hash_file(file);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::vector<EpisodeMarker>> posted_into(const Settings& request, std::int64_t series_id) {
  std::vector<std::vector<EpisodeMarker>> out(request.episodes.size());
  // homes() names no folder twice, which keeps the same marker from being collected again.
  for (const fs::path& folder : homes(request)) {
    const paid::Shelf shelf = site_shelf(folder, request.url);
    for (std::size_t i = 0; i < request.episodes.size(); ++i) {
      const fs::path& path = request.episodes[i].path;
      const std::optional<std::string> text = shelf.find(episode_marker_name(series_id, path));
      if (!text) continue;
      // The name it was found under is not enough: the marker counts only if its own fields name
      // this series and this path.
      if (std::optional<EpisodeMarker> marker = read_episode_marker(*text);
          marker && marker->series_id == series_id && marker->path == path)
        out[i].push_back(std::move(*marker));
    }
    add_earlier(folder, request, series_id, out);
  }
  return out;
}

// An empty list gives false, so a caller has to skip files without markers first, or one not yet
// posted would pass for another cut.
bool holds_as_is(const std::vector<EpisodeMarker>& markers, const std::string& hash) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](const EpisodeMarker& m) { return !m.hash || *m.hash == hash; });
}

// Lets the error of an unreadable series marker through, unlike holds(), which takes it as no
// series.
std::optional<std::int64_t> series_of(const fs::path& work, const Settings& request) {
  if (request.series_id) return request.series_id;
  if (const std::optional<SeriesMarker> marker = find_series_marker(work)) return marker->series_id;
  return std::nullopt;  // not made yet, so the site holds nothing of it
}

void refuse_changes_on_site(const fs::path& work, const std::optional<Settings>& saved, const Settings& request) {
  const Holds held = holds(work, request);
  if (!held.series_id) return;
  // All the differences go into one message, so the user can put them back together.
  if (const std::vector<std::string> found = changes(held, saved, request); !found.empty())
    throw Error::message(fmt::format(
        "{} already holds what this job sent, and the studio cannot change it there: {}. Put that back as it was "
        "to go on publishing, then make the change on the site: {}.",
        site_name(request.site), fmt::join(found, "; "), admin_address(request.url, *held.series_id)));
  // Reached only when nothing above differs, as this step may have to read and hash whole picture
  // files.
  refuse_changed_pictures(work, request);
}

void refuse_other_cuts(const fs::path& work, const Settings& request) {
  const Holds held = holds(work, request);
  // `posted` has entries only when the series is known, which is what allows series_id to be
  // dereferenced below.
  for (std::size_t i = 0; i < held.posted.size(); ++i) {
    if (held.posted[i].empty()) continue;
    const fs::path& file = request.episodes[i].path;
    if (const auto hash = hash_now(file); hash && !holds_as_is(held.posted[i], *hash))
      throw posted_as_another_cut(file, request.url, *held.series_id);
  }
}

void refuse_changed_pictures(const fs::path& work, const Settings& request) {
  if (request.series_id) return;
  std::optional<SeriesMarker> marker;
  try {
    marker = find_series_marker(work);
  } catch (const Error&) {
    return;  // says nothing of what the site shows
  }
  if (!marker) return;
  const manifest::Hashes begun = manifest::kept(work);  // for a marker that did not record them
  const auto check = [&](const std::optional<fs::path>& path, std::optional<std::string> sent) {
    if (!path) return;
    // The marker's own hash wins, and the one kept in the work folder is used only without it.
    // With neither, the picture is not read and raises no refusal.
    if (const auto kept = begun.find(path->string()); !sent && kept != begun.end()) sent = kept->second;
    const std::optional<std::string> now = sent ? hash_now(*path) : std::nullopt;
    if (now && *now != *sent)
      throw Error::message(fmt::format(
          "{} has changed since the series was made with it, and the site shows it as it was then. Put the earlier "
          "picture back to go on publishing, or change it on the site: {}.",
          utf8::lossy(path->native()), admin_address(request.url, marker->series_id)));
  };
  const std::optional<Made>& made = marker->made;
  check(request.poster, made ? made->poster_hash : std::nullopt);
  check(request.banner, made ? made->banner_hash : std::nullopt);
}

// Returned rather than thrown, so the caller throws it from its own place.
Error posted_as_another_cut(const fs::path& file, std::string_view url, std::int64_t series_id) {
  return Error::message(fmt::format(
      "{} has changed since it was posted to the site, and the site shows it as it was then. Put the earlier cut "
      "back to go on publishing, or change that episode on the site: {}.",
      utf8::lossy(file.native()), admin_address(url, series_id)));
}

}  // namespace varnelle::publish
