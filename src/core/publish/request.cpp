/*
 * Converts publish requests between JSON and their structs, in both directions. The settings
 * functions hand the site, the series and each episode to those types' own overloads. Reader and
 * writer spell the same keys separately, so a new field has to be added to both or it is lost when
 * a saved request is read back.
 */
#include "core/publish/request.hpp"

namespace varnelle::publish {

// An absent key overwrites the field with the default given here. These match the struct's own
// defaults, so an empty object reads as equal to Series{}; keep the two in step.
void read_record(const json::Reader& r, Series& s) {
  r.expect_object("struct Series");
  s.title = r.get_unless_absent<std::string>("title", "");
  s.slug = r.get_unless_absent<std::string>("slug", "");
  s.title_km = r.get_unless_absent<std::string>("title_km", "");
  s.synopsis = r.get_unless_absent<std::string>("synopsis", "");
  s.synopsis_km = r.get_unless_absent<std::string>("synopsis_km", "");
  s.genres = r.get_unless_absent<std::vector<std::int64_t>>("genres", {});
  s.free_episodes = r.get_unless_absent<std::uint32_t>("free_episodes", 0);
  s.episode_price = r.get_unless_absent<std::uint32_t>("episode_price", 0);
  s.full_price = r.get_unless_absent<double>("full_price", 0);
  s.full_price_was = r.get_unless_absent<double>("full_price_was", 0);
  s.views_base = r.get_unless_absent<std::uint64_t>("views_base", 0);
  s.credit = r.get_unless_absent<std::string>("credit", "");
  s.color = r.get_unless_absent<std::string>("color", "");
  s.published = r.get_unless_absent<bool>("published", false);
  s.featured = r.get_unless_absent<bool>("featured", false);
}

void read_record(const json::Reader& r, Episode& e) {
  r.expect_object("struct Episode");
  // Both keys are required: an episode without a title has to send an empty string.
  e.path = r.get<std::filesystem::path>("path");
  e.title = r.get<std::string>("title");
}

void read_record(const json::Reader& r, Settings& s) {
  r.expect_object("struct Settings");
  s.site = r.get_unless_absent<Site>("site", Site::Sorella);
  s.url = r.get<std::string>("url");
  s.email = r.get<std::string>("email");
  s.dir = r.get<std::filesystem::path>("dir");
  // The series object must be present even when `series_id` names an existing one, though it may
  // be empty.
  s.series = r.get<Series>("series");
  s.poster = r.get_optional<std::filesystem::path>("poster");
  s.banner = r.get_optional<std::filesystem::path>("banner");
  s.episodes = r.get<std::vector<Episode>>("episodes");
  s.series_id = r.get_optional<std::int64_t>("series_id");
  s.season = r.get_optional<std::uint32_t>("season");
}

void to_json(json::Value& j, const Series& s) {
  // Starting from a fresh object drops whatever `j` held before, so no stale key survives.
  j = json::Value::object();
  j["title"] = s.title;
  j["slug"] = s.slug;
  j["title_km"] = s.title_km;
  j["synopsis"] = s.synopsis;
  j["synopsis_km"] = s.synopsis_km;
  j["genres"] = s.genres;
  j["free_episodes"] = s.free_episodes;
  j["episode_price"] = s.episode_price;
  j["full_price"] = s.full_price;
  j["full_price_was"] = s.full_price_was;
  j["views_base"] = s.views_base;
  j["credit"] = s.credit;
  j["color"] = s.color;
  j["published"] = s.published;
  j["featured"] = s.featured;
}

void to_json(json::Value& j, const Episode& e) {
  j = json::Value::object();
  j["path"] = json::path_text(e.path);
  j["title"] = e.title;
}

void to_json(json::Value& j, const Settings& s) {
  j = json::Value::object();
  j["site"] = s.site;
  j["url"] = s.url;
  j["email"] = s.email;
  j["dir"] = json::path_text(s.dir);
  j["series"] = s.series;
  // An absent picture still gets its key, as null, which get_optional reads back as none.
  j["poster"] = json::path_or_null<json::Value>(s.poster);
  j["banner"] = json::path_or_null<json::Value>(s.banner);
  // The array keeps the vector's order, which is the upload order.
  j["episodes"] = s.episodes;
  j["series_id"] = json::or_null<json::Value>(s.series_id);
  j["season"] = json::or_null<json::Value>(s.season);
}

}  // namespace varnelle::publish
