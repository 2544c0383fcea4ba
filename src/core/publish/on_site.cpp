#include "core/publish/on_site.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <map>
#include <system_error>

#include "base/error.hpp"
#include "core/engines/cloud.hpp"
#include "core/publish/job.hpp"
#include "core/publish/markers.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShown = 60;  // characters of a text shown in a message

std::string shown(const std::string& text) {
  if (text.empty()) return "empty";
  const std::string start = engines::first_chars(text, kShown);
  return fmt::format("\"{}{}\"", start, start.size() < text.size() ? "…" : "");
}

std::string picture(const char* what, const std::optional<fs::path>& path) {
  if (!path) return fmt::format("the series has no {}", what);
  return fmt::format("the series' {} is {}", what, path->filename().string());
}

// What `asked` changes of the series as it was made, field by field in the
// order of its form.
void series_changes(const Made& made, const Made& asked, std::vector<std::string>& out) {
  const Series& was = made.series;
  const Series& now = asked.series;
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
  field(price_text(was.full_price_was) != price_text(now.full_price_was),
        fmt::format("the series' price before the discount is {}", price_text(was.full_price_was)));
  field(was.views_base != now.views_base, fmt::format("the series' starting views are {}", was.views_base));
  text("credit", was.credit, now.credit);
  text("colour", was.color, now.color);
  field(was.published != now.published, was.published ? "the series is published" : "the series is a draft");
  field(was.featured != now.featured,
        was.featured ? "the series is featured on the home page" : "the series is not featured");
  field(was.genres != now.genres, "the series has the genres first chosen");
  field(made.poster != asked.poster, picture("poster", made.poster));
  field(made.banner != asked.banner, picture("banner", made.banner));
}

// The request's episode of that file, numbered from 1; none when it has none.
std::optional<std::size_t> number_of(const Settings& request, const fs::path& path) {
  for (std::size_t i = 0; i < request.episodes.size(); ++i)
    if (request.episodes[i].path == path) return i + 1;
  return std::nullopt;
}

// An episode the site holds from this job: its file, and its title and
// season where known.
struct OnSite {
  fs::path path;
  std::optional<std::string> title;
  bool season_known = false;
  std::optional<std::uint32_t> season;
};

// The episodes the job's markers say the series `series_id` holds.
std::vector<OnSite> posted(const fs::path& work, const std::optional<Settings>& saved, std::int64_t series_id) {
  std::vector<OnSite> out;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(work, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_episode_marker(name) || !entry.is_regular_file(ec)) continue;
    if (const std::optional<EpisodeMarker> marker = read_episode_marker(entry.path())) {
      if (marker->posted.series_id != series_id) continue;
      OnSite episode{marker->posted.path, marker->title, marker->season_known, marker->season};
      // A marker written before it recorded them: the job's request says.
      if (saved && !episode.title)
        if (const auto n = number_of(*saved, episode.path)) episode.title = saved->episodes[*n - 1].title;
      if (saved && !episode.season_known) {
        episode.season_known = true;
        episode.season = saved->season;
      }
      out.push_back(std::move(episode));
      continue;
    }
    // One that names no episode counts for part n's, as the job's request had it.
    for (std::uint32_t n = 1; saved && n <= saved->episodes.size(); ++n)
      if (name == marker_name(n).string())
        out.push_back({saved->episodes[n - 1].path, saved->episodes[n - 1].title, true, saved->season});
  }
  return out;
}

std::string season_words(std::size_t n, const std::optional<std::uint32_t>& season) {
  return season ? fmt::format("episode {} is in season {}", n, *season) : fmt::format("episode {} has no season", n);
}

// The series the request's episodes go into: the chosen one, or the one the
// job made; none before it is made.
std::optional<std::int64_t> series_of(const fs::path& work, const Settings& request) {
  if (request.series_id) return request.series_id;
  try {
    return read_series_marker(work / "series.json").series_id;
  } catch (const Error&) {
    return std::nullopt;  // not made yet, so the site holds nothing of it
  }
}

}  // namespace

std::vector<std::string> changes_on_site(const fs::path& work, const std::optional<Settings>& saved,
                                         const Settings& request) {
  std::vector<std::string> out;
  const std::optional<std::int64_t> series_id = series_of(work, request);
  if (!series_id) return out;
  if (!request.series_id) {
    std::optional<Made> made = read_series_marker(work / "series.json").made;
    if (!made && saved && !saved->series_id) made = Made{saved->series, saved->poster, saved->banner};
    if (made) series_changes(*made, Made{request.series, request.poster, request.banner}, out);
  }
  // By the request's numbers; a file posted twice (cut again) may say the same twice.
  std::map<std::size_t, std::vector<std::string>> episodes;
  for (const OnSite& episode : posted(work, saved, *series_id)) {
    const std::optional<std::size_t> n = number_of(request, episode.path);
    if (!n) continue;  // not asked for again
    std::vector<std::string>& said = episodes[*n];
    const auto say = [&](std::string words) {
      if (std::find(said.begin(), said.end(), words) == said.end()) said.push_back(std::move(words));
    };
    if (episode.title && *episode.title != request.episodes[*n - 1].title)
      say(fmt::format("episode {}'s title is {}", *n, shown(*episode.title)));
    if (episode.season_known && episode.season != request.season) say(season_words(*n, episode.season));
  }
  for (auto& [n, said] : episodes) out.insert(out.end(), said.begin(), said.end());
  return out;
}

void refuse_changes_on_site(const fs::path& work, const std::optional<Settings>& saved, const Settings& request) {
  const std::vector<std::string> changes = changes_on_site(work, saved, request);
  if (changes.empty()) return;
  throw Error::message(fmt::format(
      "{} already holds what this job sent, and the studio cannot change it there: {}. Put that back as it was "
      "to go on publishing, then make the change on the site: {}.",
      site_name(request.site), fmt::join(changes, "; "), admin_address(request.url, *series_of(work, request))));
}

}  // namespace varnelle::publish
