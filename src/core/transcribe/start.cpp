/*
 * Prices a transcription run and turns a request into a job once the start rules have passed.
 * quote() and check_start() take the length from duration_s() and the price from estimate(), so
 * the figure shown and the figure gated on are worked out the same way. An unknown length travels
 * as an empty optional up to the gate and becomes 0 only where a number must be shown or
 * multiplied. Refusals are exceptions, so start() does not reach jobs::start() after one.
 */
#include "core/transcribe/start.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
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
  // Worked out before the film is moved into the result, since a moved-from film is no longer fit
  // to be asked for a path.
  fs::path path = film.path(*film.manifest.source);
  return {std::move(film), std::move(path)};
}

}  // namespace

std::optional<double> duration_s(const manifest::Film& film, const fs::path& media) {
  // Folds 0, negative, NaN and infinite lengths into none, so callers test one thing. The isfinite
  // test is needed for infinity, which is above 0.
  const auto known = [](double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? std::optional(seconds) : std::nullopt;
  };
  // facts_current() is false when no facts are recorded, so the dereference needs no test of its
  // own. Current facts with a length of 0 give none without a probe.
  if (facts_current(film, media)) return known(film.manifest.facts->duration_s);
  return known(ffmpeg::probe(media).duration_s);
}

bool facts_current(const manifest::Film& film, const fs::path& media) {
  const auto& facts = film.manifest.facts;
  if (!facts) return false;
  struct stat st {};
  // A file that is not there sends nothing: the recorded facts stand.
  if (::stat(media.c_str(), &st) != 0) return true;
  if (static_cast<std::uint64_t>(st.st_size) != facts->size_bytes) return false;
  const auto& files = film.manifest.files;
  // A film without a source and a source without a record both end as files.end(), and the size
  // alone then decides.
  const auto record = film.manifest.source ? files.find(*film.manifest.source) : files.end();
  // Equal times count as unchanged: with made_at 100, a file last written at 100 keeps its facts,
  // and for one written at 101 they no longer count.
  return record == files.end() || st.st_mtime <= static_cast<std::int64_t>(record->second.made_at);
}

std::optional<cost::Estimate> estimate(const varnelle::Settings& settings, const EngineChoice& engine,
                                       std::optional<double> seconds) {
  if (!engine.key_id()) return std::nullopt;  // free: WhisperX and the test replay
  // The price is asked for in hours: 5400 seconds go in as 1.5.
  std::optional<cost::Estimate> price = cost::estimate(settings, engine.id(), seconds.value_or(0) / 3600);
  // The whole file would be sent at a price nobody knows: never unasked.
  if (price && !seconds) price->under_dont_ask = false;
  return price;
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
    // The array must have all eight places, so a null may stand here; it reads as false.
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
  const std::optional<double> seconds = duration_s(media.film, media.path);
  const EngineChoice engine = EngineChoice::from_text(engine_text);
  // open_media() refused a film without a source, so the dereference holds. An unknown length
  // shows as 0 seconds and 44 bytes.
  return {*media.film.manifest.source, seconds.value_or(0), upload_bytes(seconds), std::string(engine.label()),
          estimate(settings, engine, seconds)};
}

std::uint64_t upload_bytes(std::optional<double> seconds) {
  // 16000 samples of 2 bytes make 32000 bytes a second, and 44 is the WAV header: 10 seconds give
  // 320044.
  return static_cast<std::uint64_t>(seconds.value_or(0) * 32000) + 44;
}

std::string unknown_length(const std::string& file) {
  return fmt::format("The length of {} cannot be read, so the cost cannot be worked out beforehand.", file);
}

Planned check_start(const varnelle::Settings& settings, keys::KeyStore& keys, const StartTranscribe& req) {
  const Media media = open_media(req.dir);
  const EngineChoice engine = EngineChoice::from_text(req.engine);
  if ((engine.kind() == EngineChoice::Kind::WhisperX || req.strip_music) && !addons::status().installed)
    throw Error::message("Install the offline add-on in Settings first.");
  // Free engines have no key id and skip the key check, the length probe and the cost gate.
  if (const auto key = engine.key_id()) {
    if (!keys.is_set(*key)) throw Error::message(fmt::format("Add your key for {} first.", engine.name()));
    // A film whose recorded length is missing or no longer its file's is
    // measured, so a paid run is never priced at nothing and started
    // unconfirmed; one whose length cannot be read at all always asks.
    const std::optional<double> seconds = duration_s(media.film, media.path);
    const auto price = estimate(settings, engine, seconds);
    if (price && !price->under_dont_ask && !req.confirmed_usd) {
      if (!seconds)
        throw Error::message(unknown_length(*media.film.manifest.source) + " Confirm before starting.");
      throw Error::message("Confirm the estimated cost before starting.");
    }
  }

  Planned planned{media.path, {}};
  Settings& job = planned.settings;
  job.out = {Out::Kind::Stem, media.film.path(media.film.manifest.stem)};
  job.engine = engine;
  job.language = req.language;
  job.speakers = req.speakers;
  job.strip_music = req.strip_music;
  // Limits out of range are pulled in, not refused: 0 becomes 10 and 2000 becomes 500.
  job.rules.max_chars = std::clamp<std::uint64_t>(req.max_chars, 10, 500);
  // NaN is not clamped by comparisons; it takes the lower bound.
  const double secs = std::isnan(req.max_secs) ? 1.0 : std::clamp(req.max_secs, 1.0, 30.0);
  // Cut to whole milliseconds after the clamp, so the cast sees 1000 to 30000: 2.5 seconds give
  // 2500.
  job.rules.max_ms = static_cast<std::uint64_t>(secs * 1000);
  if (req.language) {
    check_language(*req.language);
    check_not_khmer(*req.language, job.out, false);
  }
  return planned;
}

jobs::Job start(App& app, const StartTranscribe& req) {
  const Planned planned = check_start(settings(app), app.keys, req);
  // Made from the same media path and output that job() is given below, so the id looked up and
  // the job built agree.
  const std::string id = job_id(planned.media, planned.settings.out);
  // A running job of this id is answered as it is saved; nothing is rebuilt under it.
  return jobs::start(app, planned.settings.out.path.parent_path(), id,
                     [&] { return job(planned.media, planned.settings); });
}

}  // namespace varnelle::transcribe
