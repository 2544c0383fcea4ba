// Transcription group: the quote, the start (with its add-on, key and cost
// checks), and opening and saving a transcript for the editor.
#include <fmt/format.h>
#include <cmath>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/addons/addons.hpp"
#include "core/cost.hpp"
#include "core/engines/speech/engine.hpp"
#include "core/jobs/task.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/transcribe/job.hpp"
#include "core/transcribe/transcript.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;
using engines::EngineChoice;

namespace {

struct StartTranscribe {
  fs::path dir;
  std::optional<std::string> language;
  std::optional<std::uint8_t> speakers;
  std::uint64_t max_chars = 0;
  double max_secs = 0;
  std::optional<std::string> engine;
  bool strip_music = false;
  std::optional<double> confirmed_usd;
};

// An object, or an array of the eight values in key order.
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

// The recorded duration, else the file measured now (not stored).
double duration_s(const Media& media) {
  const auto& facts = media.film.manifest.facts;
  if (facts && facts->duration_s > 0) return facts->duration_s;
  return ffmpeg::probe(media.path).duration_s;
}

std::optional<cost::Estimate> estimate(const Settings& settings, const EngineChoice& engine, double seconds) {
  if (!engine.key_id()) return std::nullopt;  // free: WhisperX and the test replay
  return cost::estimate(settings, engine.id(), seconds / 3600);
}

// The key store's id and the name in the no-key message, for a cloud engine.
std::pair<keys::KeyId, const char*> key_of(const EngineChoice& engine) {
  switch (engine.kind()) {
    case EngineChoice::Kind::AssemblyAi: return {keys::KeyId::AssemblyAi, "AssemblyAI"};
    case EngineChoice::Kind::Gemini: return {keys::KeyId::Gemini, "Gemini 3.5 Transcribe"};
    default: return {keys::KeyId::ElevenLabs, "Scribe v2"};
  }
}

json::Ordered quote(const Settings& settings, const fs::path& dir, const std::optional<std::string>& engine_text) {
  const Media media = open_media(dir);
  const double seconds = duration_s(media);
  const EngineChoice engine = EngineChoice::from_text(engine_text);
  json::Ordered reply = json::Ordered::object();
  reply["file"] = *media.film.manifest.source;
  reply["duration_s"] = seconds;
  reply["upload_bytes"] = static_cast<std::uint64_t>(seconds * 32000) + 44;
  reply["engine"] = std::string(engine.label());
  reply["estimate"] = cost::estimate_json(estimate(settings, engine, seconds));
  return reply;
}

jobs::Job start(App& app, const Settings& settings, const StartTranscribe& req) {
  const Media media = open_media(req.dir);
  const EngineChoice engine = EngineChoice::from_text(req.engine);
  if ((engine.kind() == EngineChoice::Kind::WhisperX || req.strip_music) && !addons::status().installed)
    throw Error::message("Install the offline add-on in Settings first.");
  if (engine.key_id()) {
    const auto [id, name] = key_of(engine);
    if (!app.keys.is_set(id)) throw Error::message(fmt::format("Add your key for {} first.", name));
    // A film whose manifest has no duration is measured, so a paid run is
    // never priced at nothing and started unconfirmed.
    const auto price = estimate(settings, engine, duration_s(media));
    if (price && !price->under_dont_ask && !req.confirmed_usd)
      throw Error::message("Confirm the estimated cost before starting.");
  }

  transcribe::Settings job_settings;
  job_settings.out = {transcribe::Out::Kind::Stem, media.film.path(media.film.manifest.stem)};
  job_settings.engine = engine;
  job_settings.language = req.language;
  job_settings.speakers = req.speakers;
  job_settings.strip_music = req.strip_music;
  job_settings.rules.max_chars = std::clamp<std::uint64_t>(req.max_chars, 10, 500);
  // NaN is not clamped by comparisons; it takes the lower bound.
  const double secs = std::isnan(req.max_secs) ? 1.0 : std::clamp(req.max_secs, 1.0, 30.0);
  job_settings.rules.max_ms = static_cast<std::uint64_t>(secs * 1000);
  if (req.language) transcribe::check_language(*req.language);

  const std::string id = transcribe::job_id(media.path, job_settings.out);
  // A running job of this id is answered as it is saved; nothing is rebuilt under it.
  return jobs::start(app, job_settings.out.path.parent_path(), id,
                     [&] { return transcribe::job(media.path, job_settings); });
}

}  // namespace

void register_transcribe(Dispatcher& d) {
  transcribe::register_kind();

  d.add("transcribe_quote", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto engine = args.optional<std::string>("engine");
    const Settings settings = commands::settings(app);
    return blocking([&] { return quote(settings, dir, engine); });
  });

  d.add("start_transcribe", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto req = args.get<StartTranscribe>("req");
    const Settings settings = commands::settings(app);
    json::Ordered reply = blocking([&] { return start(app, settings, req); });
    return reply;
  });

  d.add("open_transcript", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    json::Ordered reply = blocking([&] { return transcribe::open(path); });
    return reply;
  });

  d.add("save_transcript", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    const auto transcript = args.get<transcribe::Transcript>("transcript");
    blocking([&] { transcribe::save(path, transcript); });
    return {};
  });
}

}  // namespace varnelle::commands
