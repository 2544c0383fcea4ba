#include "core/publish/request.hpp"

namespace varnelle::publish {

namespace {

// `key` read as T when present, `fallback` when absent; null is refused.
template <class T>
T strict_or(const json::Reader& r, std::string_view key, T fallback) {
  if (!r.value().contains(key)) return fallback;
  return r.get<T>(key);
}

json::Value path_or_null(const std::optional<std::filesystem::path>& p) {
  return p ? json::Value(json::path_text(*p)) : json::Value();
}

}  // namespace

void read_record(const json::Reader& r, Series& s) {
  r.expect_object("struct Series");
  s.title = strict_or<std::string>(r, "title", "");
  s.slug = strict_or<std::string>(r, "slug", "");
  s.title_km = strict_or<std::string>(r, "title_km", "");
  s.synopsis = strict_or<std::string>(r, "synopsis", "");
  s.synopsis_km = strict_or<std::string>(r, "synopsis_km", "");
  s.genres = strict_or<std::vector<std::int64_t>>(r, "genres", {});
  s.free_episodes = strict_or<std::uint32_t>(r, "free_episodes", 0);
  s.episode_price = strict_or<std::uint32_t>(r, "episode_price", 0);
  s.full_price = strict_or<double>(r, "full_price", 0);
  s.full_price_was = strict_or<double>(r, "full_price_was", 0);
  s.views_base = strict_or<std::uint64_t>(r, "views_base", 0);
  s.credit = strict_or<std::string>(r, "credit", "");
  s.color = strict_or<std::string>(r, "color", "");
  s.published = strict_or<bool>(r, "published", false);
  s.featured = strict_or<bool>(r, "featured", false);
}

void read_record(const json::Reader& r, Episode& e) {
  r.expect_object("struct Episode");
  e.path = r.get<std::filesystem::path>("path");
  e.title = r.get<std::string>("title");
}

void read_record(const json::Reader& r, Settings& s) {
  r.expect_object("struct Settings");
  s.site = strict_or<Site>(r, "site", Site::Sorella);
  s.url = r.get<std::string>("url");
  s.email = r.get<std::string>("email");
  s.dir = r.get<std::filesystem::path>("dir");
  s.series = r.get<Series>("series");
  s.poster = r.get_optional<std::filesystem::path>("poster");
  s.banner = r.get_optional<std::filesystem::path>("banner");
  s.episodes = r.get<std::vector<Episode>>("episodes");
  s.series_id = r.get_optional<std::int64_t>("series_id");
  s.season = r.get_optional<std::uint32_t>("season");
}

void to_json(json::Value& j, const Series& s) {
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
  j["poster"] = path_or_null(s.poster);
  j["banner"] = path_or_null(s.banner);
  j["episodes"] = s.episodes;
  j["series_id"] = s.series_id ? json::Value(*s.series_id) : json::Value();
  j["season"] = s.season ? json::Value(*s.season) : json::Value();
}

}  // namespace varnelle::publish
