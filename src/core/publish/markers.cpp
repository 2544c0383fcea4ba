#include "core/publish/markers.hpp"

#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

// Episode markers are written by the part and by calls that outlive it: one
// at a time, so two never take the same free name.
std::mutex& marker_writes() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

SeriesMarker read_series_marker(const fs::path& marker) {
  json::Document doc(read_bytes(marker));
  const json::Reader r = doc.reader();
  SeriesMarker read{r.get<std::int64_t>("series_id"), std::nullopt};
  if (const auto made = r.optional_field("made"))
    read.made = Made{made->get<Series>("series"), made->get_optional<fs::path>("poster"),
                     made->get_optional<fs::path>("banner")};
  return read;
}

std::string series_marker_text(std::int64_t id, const std::optional<Made>& made) {
  json::Ordered text{{"series_id", id}};
  if (made) {
    json::Value series;
    to_json(series, made->series);
    text["made"] = json::Ordered{{"series", series},
                                 {"poster", json::path_or_null(made->poster)},
                                 {"banner", json::path_or_null(made->banner)}};
  }
  return json::compact(text);
}

std::optional<EpisodeMarker> read_episode_marker(const fs::path& marker) {
  try {
    json::Document doc(read_bytes(marker));
    const json::Reader r = doc.reader();
    if (!r.get_optional<std::string>("path")) return std::nullopt;
    EpisodeMarker read{{r.get<fs::path>("path"), r.get<std::string>("hash"), r.get<std::int64_t>("series_id")},
                       r.get_optional<std::string>("title"), r.value().contains("season"),
                       r.get_optional<std::uint32_t>("season")};
    return read;
  } catch (const Error&) {
    return std::nullopt;
  }
}

fs::path marker_name(std::uint32_t n, std::uint32_t k) {
  return k == 1 ? fs::path(fmt::format("ep-{}.json", n)) : fs::path(fmt::format("ep-{}-{}.json", n, k));
}

bool is_episode_marker(const std::string& name) { return name.starts_with("ep-") && name.ends_with(".json"); }

bool is_marker(const fs::path& name) {
  const std::string text = name.string();
  return !name.has_parent_path() && (text == "series.json" || is_episode_marker(text));
}

bool on_the_site(const fs::path& work, std::uint32_t n, const Posted& wanted) {
  std::error_code ec;
  if (fs::is_regular_file(work / marker_name(n), ec) && !read_episode_marker(work / marker_name(n))) return true;
  for (const fs::directory_entry& entry : fs::directory_iterator(work, ec)) {
    if (!is_episode_marker(entry.path().filename().string()) || !entry.is_regular_file(ec)) continue;
    if (const auto marker = read_episode_marker(entry.path()); marker && marker->posted == wanted)
      return true;
  }
  return false;
}

void write_episode_marker(const fs::path& work, std::uint32_t n, const Posted& posted, std::int64_t number,
                          const std::string& video, const std::string& title, std::optional<std::uint32_t> season) {
  // The keys markers always had come first.
  const std::string text = json::compact(json::Ordered{{"number", static_cast<std::uint32_t>(number)},
                                                       {"video", video},
                                                       {"path", json::path_text(posted.path)},
                                                       {"hash", posted.hash},
                                                       {"series_id", posted.series_id},
                                                       {"title", title},
                                                       {"season", json::or_null(season)}});
  std::lock_guard lock(marker_writes());
  for (std::uint32_t k = 1;; ++k) {
    const fs::path marker = work / marker_name(n, k);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(marker, ec))) {
      const auto there = read_episode_marker(marker);
      if (!there || there->posted != posted) continue;
    }
    write_atomic(marker, text);
    return;
  }
}

}  // namespace varnelle::publish
