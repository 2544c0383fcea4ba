// A publish request: the site and how to sign in there, the folder that keeps
// the job, the series (a new one described in full, or one already on the
// site) and the episode videos to add. The page sends it to start_publish;
// the job keeps it as its settings, where its keys stand in byte order.
// Reading is strict: a key of the wrong type fails, null included, except
// for the four keys that may be null.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/publish/site.hpp"

namespace varnelle::publish {

// A new series as the site is to show it. Every key may be missing.
struct Series {
  std::string title;
  std::string slug;
  std::string title_km;
  std::string synopsis;
  std::string synopsis_km;
  std::vector<std::int64_t> genres;
  std::uint32_t free_episodes = 0;
  std::uint32_t episode_price = 0;  // whole coins per locked episode
  double full_price = 0;            // 0: not sold as a whole
  double full_price_was = 0;        // 0: no discount shown
  std::uint64_t views_base = 0;
  std::string credit;
  std::string color;  // "#" and six hex digits, or empty
  bool published = false;
  bool featured = false;
  bool operator==(const Series&) const = default;
};

struct Episode {
  std::filesystem::path path;
  std::string title;
  bool operator==(const Episode&) const = default;
};

struct Settings {
  Site site = Site::Sorella;
  std::string url;
  std::string email;
  std::filesystem::path dir;
  Series series;
  std::optional<std::filesystem::path> poster;
  std::optional<std::filesystem::path> banner;
  std::vector<Episode> episodes;  // in upload order
  std::optional<std::int64_t> series_id;  // none: a new series is made from `series`
  std::optional<std::uint32_t> season;
  bool operator==(const Settings&) const = default;
};

void read_record(const json::Reader& r, Series& out);
void read_record(const json::Reader& r, Episode& out);
void read_record(const json::Reader& r, Settings& out);

// Every key written, an absent value as null; prices as floats. Throws
// Error::json for a path that is not UTF-8.
void to_json(json::Value& j, const Series& s);
void to_json(json::Value& j, const Episode& e);
void to_json(json::Value& j, const Settings& s);

}  // namespace varnelle::publish
