#include "core/transcribe/start.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "core/addons/addons.hpp"
#include "core/jobs/task.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::transcribe {
namespace fs = std::filesystem;
using engines::EngineChoice;

namespace {

// The opened film and its media file; a film without one is refused.
struct Media {
  manifest::Film film;
  fs::path path;
};

Media open_media(const fs::path& dir) {
  manifest::Film film = manifest::Film::open(dir);
  if (!film.manifest.source) throw Error::message("This film has no video or audio file.");
  fs::path path = film.path(*film.manifest.source);
  return {std::move(film), std::move(path)};
}

}  // namespace

double duration_s(const manifest::Film& film, const fs::path& media) {
  const auto& facts = film.manifest.facts;
  if (facts && facts->duration_s > 0) return facts->duration_s;
  return ffmpeg::probe(media).duration_s;
}

std::optional<cost::Estimate> estimate(const varnelle::Settings& settings, const EngineChoice& engine,
                                       double seconds) {
  if (!engine.key_id()) return std::nullopt;  // free: WhisperX and the test replay
  return cost::estimate(settings, engine.id(), seconds / 3600);
}

void read_record(const json::Reader& r, StartTranscribe& s) {
  if (r.value().is_array()) {
    if (r.size() != 8)
      r.fail(fmt::format("invalid length {}, expected struct StartTranscribe with 8 elements", r.size()));
    s.dir = r.element(0).as<fs::path>();
    s.language = r.element(1).as<std::optional<std::string>>();
    s.speakers = r.element(2).as<std::optional<std::uint8_t>>();
    s.max_chars = r.element(3).as<std::uint64_t>();
    s.max_secs = r.element(4).as<double>();
    s.engine = r.element(5).as<std::optional<std::string>>();
    s.strip_music = r.element(6).as<std::optional<bool>>().value_or(false);
    s.confirmed_usd = r.element(7).as<std::optional<double>>();
    return;
  }
  r.expect_object("struct StartTranscribe");
  s.dir = r.get<fs::path>("dir");
  s.language = r.get_optional<std::string>("language");
  s.speakers = r.get_optional<std::uint8_t>("speakers");
  s.max_chars = r.get<std::uint64_t>("max_chars");
  s.max_secs = r.get<double>("max_secs");
  s.engine = r.get_optional<std::string>("engine");
  s.strip_music = r.get_or<bool>("strip_music", false);
  s.confirmed_usd = r.get_optional<double>("confirmed_usd");
}

void to_json(json::Ordered& j, const Quote& q) {
  j = json::Ordered::object();
  j["file"] = q.file;
  j["duration_s"] = q.duration_s;
  j["upload_bytes"] = q.upload_bytes;
  j["engine"] = q.engine;
  j["estimate"] = cost::estimate_json(q.estimate);
}

Quote quote(const varnelle::Settings& settings, const fs::path& dir, const std::optional<std::string>& engine_text) {
  const Media media = open_media(dir);
  const double seconds = duration_s(media.film, media.path);
  const EngineChoice engine = EngineChoice::from_text(engine_text);
  return {*media.film.manifest.source, seconds, static_cast<std::uint64_t>(seconds * 32000) + 44,
          std::string(engine.label()), estimate(settings, engine, seconds)};
}

Planned check_start(const varnelle::Settings& settings, keys::KeyStore& keys, const StartTranscribe& req) {
  const Media media = open_media(req.dir);
  const EngineChoice engine = EngineChoice::from_text(req.engine);
  if ((engine.kind() == EngineChoice::Kind::WhisperX || req.strip_music) && !addons::status().installed)
    throw Error::message("Install the offline add-on in Settings first.");
  if (const auto key = engine.key_id()) {
    if (!keys.is_set(*key)) throw Error::message(fmt::format("Add your key for {} first.", engine.name()));
    // A film whose manifest has no duration is measured, so a paid run is
    // never priced at nothing and started unconfirmed.
    const auto price = estimate(settings, engine, duration_s(media.film, media.path));
    if (price && !price->under_dont_ask && !req.confirmed_usd)
      throw Error::message("Confirm the estimated cost before starting.");
  }

  Planned planned{media.path, {}};
  Settings& job = planned.settings;
  job.out = {Out::Kind::Stem, media.film.path(media.film.manifest.stem)};
  job.engine = engine;
  job.language = req.language;
  job.speakers = req.speakers;
  job.strip_music = req.strip_music;
  job.rules.max_chars = std::clamp<std::uint64_t>(req.max_chars, 10, 500);
  // NaN is not clamped by comparisons; it takes the lower bound.
  const double secs = std::isnan(req.max_secs) ? 1.0 : std::clamp(req.max_secs, 1.0, 30.0);
  job.rules.max_ms = static_cast<std::uint64_t>(secs * 1000);
  if (req.language) {
    check_language(*req.language);
    check_not_khmer(*req.language, job.out, false);
  }
  return planned;
}

jobs::Job start(App& app, const StartTranscribe& req) {
  const Planned planned = check_start(settings(app), app.keys, req);
  const std::string id = job_id(planned.media, planned.settings.out);
  // A running job of this id is answered as it is saved; nothing is rebuilt under it.
  return jobs::start(app, planned.settings.out.path.parent_path(), id,
                     [&] { return job(planned.media, planned.settings); });
}

}  // namespace varnelle::transcribe
