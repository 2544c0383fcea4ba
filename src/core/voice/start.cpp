/*
 * Answers the Voice screen's calls for one film folder: showing and saving the draft, pricing a
 * run and starting the voicing job. Each call opens the film's manifest anew and finds its Khmer
 * subtitle file, from which the track's path follows. Draft, engine choice and film length then go
 * together into the view, the quote or the job. Starting checks the track's path, the key and the
 * cost before it saves the draft or hands over a job.
 */
#include "core/voice/start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "core/jobs/task.hpp"
#include "core/library/film_names.hpp"
#include "core/speech/track.hpp"

namespace varnelle::voice {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoSubtitles = "This film has no .km.srt.";

fs::path needed_srt(const manifest::Film& film) {
  auto srt = srt_of(film);
  if (!srt) throw Error::message(kNoSubtitles);
  // The move is fine because `srt` is a local copy that ends here.
  return std::move(*srt);
}

bool ends_with(std::string_view text, std::string_view end) {
  // The size test comes first, as the subtraction would wrap for a text shorter than the ending.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// The environment variable wins over the saved setting, even when it is set but empty. A name not
// listed here falls through to Azure with the saved region.
VoiceChoice engine(const varnelle::Settings& settings) {
  if (std::getenv("VARNELLE_VOICE_FIXTURE")) return VoiceChoice::fixture();
  const std::string& name = settings.voice_engine;
  if (name == "voxcpm_local") return VoiceChoice::voxcpm_local();
  if (name == "voxcpm") return VoiceChoice::voxcpm();
  if (name == "kiri") return VoiceChoice::kiri();
  return VoiceChoice::azure(settings.azure_region);
}

VoiceChoice engine(App& app) { return engine(varnelle::settings(app)); }

// The file named after the film's stem wins whatever its age. Otherwise the newest recorded
// ".km.srt" in the folder is taken.
std::optional<fs::path> srt_of(const manifest::Film& film) {
  const fs::path own = film.path(film.manifest.stem + ".km.srt");
  std::error_code ec;
  if (fs::is_regular_file(own, ec)) return own;

  std::vector<std::pair<std::uint64_t, fs::path>> ranked;
  for (fs::path& entry : list_folder_or_empty(film.dir)) {
    const std::string name = entry.filename().string();
    // The lossy text serves only this test of the ending; the record is looked up by the name's
    // own bytes.
    if (!ends_with(utf8::lossy(name), ".km.srt")) continue;
    const auto record = film.manifest.files.find(name);
    // A file without a record ranks as 0, behind one with a later time. Pairs compare by time and
    // then by path, so equal times go to the path that sorts last and the choice does not depend
    // on folder order.
    ranked.emplace_back(record == film.manifest.files.end() ? 0 : record->second.made_at, std::move(entry));
  }
  if (ranked.empty()) return std::nullopt;
  return std::max_element(ranked.begin(), ranked.end())->second;
}

std::optional<std::uint64_t> film_length(const manifest::Film& film) {
  if (!film.manifest.facts) return std::nullopt;
  const double ms = film.manifest.facts->duration_s * 1000;
  // Checked before the cast, since converting a NaN or an infinity to an integer is undefined.
  // Fractions are cut off: 12.3456 s gives 12345 ms, and less than 1 ms counts as no length.
  if (!std::isfinite(ms) || ms < 1) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::optional<View> view(const fs::path& dir, const std::optional<Draft>& draft, const VoiceChoice& engine) {
  const manifest::Film film = manifest::Film::open(dir);
  const auto srt = srt_of(film);
  if (!srt) return std::nullopt;
  // A draft passed in is shown in place of the stored one. The call needs its `voice::` because
  // the parameter `draft` hides the function.
  Draft shown = draft ? *draft : voice::draft(dir, track::out_path(*srt));
  return open(*srt, std::move(shown), engine, film_length(film));
}

Listened listened(const fs::path& dir) {
  manifest::Film film = manifest::Film::open(dir);
  fs::path srt = needed_srt(film);
  std::error_code ec;
  // The error_code form turns a file that cannot be examined into "not there", so it gets the same
  // message as a missing one.
  if (!film.manifest.source || !fs::is_regular_file(film.path(*film.manifest.source), ec))
    throw Error::message("This film has no video or audio file to listen to.");
  // Built before the return, which moves `film` away.
  fs::path source = film.path(*film.manifest.source);
  return {std::move(film), std::move(srt), std::move(source)};
}

void read_record(const json::Reader& r, Texts& texts) {
  r.expect_object("a map");
  for (const auto& [key, _] : r.value().items()) {
    std::uint32_t n = 0;
    const auto [at, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    // The whole key must be a decimal number that fits 32 bits: "12" passes, while "12a", "-1" and
    // "4294967296" are refused. Leading zeros are accepted, so "7" and "07" name the same cue.
    if (ec != std::errc() || at != key.data() + key.size() || key.empty())
      r.entry(key).fail(fmt::format("invalid cue number `{}`", key));
    texts.by_cue[n] = r.entry(key).as<std::string>();
  }
}

void read_record(const json::Reader& r, StartVoice& req) {
  if (r.value().is_array()) {
    // The array form is positional (dir, draft, confirmed_usd) and needs all three elements.
    if (r.size() != 3) r.fail(fmt::format("invalid length {}, expected struct StartVoice with 3 elements", r.size()));
    req.dir = r.element(0).as<fs::path>();
    req.draft = r.element(1).as<Draft>();
    req.confirmed_usd = r.element(2).as<std::optional<double>>();
    return;
  }
  r.expect_object("struct StartVoice");
  req.dir = r.get<fs::path>("dir");
  req.draft = r.get<Draft>("draft");
  req.confirmed_usd = r.get_optional<double>("confirmed_usd");
}

std::optional<View> open_view(App& app, const fs::path& dir) { return view(dir, std::nullopt, engine(app)); }

std::optional<View> save_view(App& app, const fs::path& dir, const Draft& draft, const Texts& texts) {
  const VoiceChoice chosen = engine(app);
  const fs::path srt = needed_srt(manifest::Film::open(dir));
  const fs::path track = track::out_path(srt);
  // The plan and the texts as one change, which counts once the texts are written.
  const bool with_texts =
      !texts.by_cue.empty() &&
      set_texts(srt, texts.by_cue, [&](translate::KhmerFile& file) { save_draft(file, track, draft); });
  // Reached when no texts were given or set_texts() answered false; the draft is then saved by
  // itself, so it is not lost.
  if (!with_texts) save_draft(track, draft);
  return view(dir, draft, chosen);
}

void keep_track(const fs::path& dir) { keep(needed_srt(manifest::Film::open(dir))); }

Quote quote_run(App& app, const fs::path& dir, const Draft& draft) {
  // Read once, so the engine and the price come from the same settings.
  const varnelle::Settings settings = varnelle::settings(app);
  const VoiceChoice chosen = engine(settings);
  const auto shown = view(dir, draft, chosen);
  if (!shown) throw Error::message(kNoSubtitles);
  return quote(*shown, chosen, settings);
}

void check_track(const manifest::Film& film, const fs::path& track) {
  // A film without a source has nothing to overwrite. start() calls this before it saves the
  // draft, so a refusal changes nothing.
  if (film.manifest.source && track::writes(track, *film.manifest.source))
    throw manifest::over_source(film, "The voice track");
}

jobs::Job start(App& app, const StartVoice& req) {
  const varnelle::Settings app_settings = varnelle::settings(app);
  const VoiceChoice chosen = engine(app_settings);
  const manifest::Film film = manifest::Film::open(req.dir);
  const fs::path srt = needed_srt(film);
  check_track(film, track::out_path(srt));
  const auto length = film_length(film);
  // Priced from the draft in the request, not from the one saved earlier.
  const Quote price = quote(open(srt, req.draft, chosen, length), chosen, app_settings);

  // Only these two engines pass the key and cost gates. With no cues to pay for, both gates are
  // skipped, so a run that needs no paid call starts without a key.
  const bool paid = chosen.kind() == VoiceChoice::Kind::Azure || chosen.kind() == VoiceChoice::Kind::Kiri;
  if (paid && price.cues > 0) {
    const keys::KeyId key = chosen.kind() == VoiceChoice::Kind::Azure ? keys::KeyId::AzureSpeech : keys::KeyId::Kiri;
    if (!app.keys.is_set(key)) throw Error::message(fmt::format("Add your {} key first.", chosen.name()));
    // The amount accepted is not compared with the estimate: the sheet was shown.
    if (price.estimate && !price.estimate->under_dont_ask && !req.confirmed_usd)
      throw Error::message("Confirm the estimated cost before starting.");
  }

  // Saved only after the gates, so a refused start leaves the stored draft as it was.
  save_draft(track::out_path(srt), req.draft);
  const Settings planned = settings(srt, req.draft, chosen, length);
  // A running job of this track is answered as saved: nothing is rebuilt under it.
  return jobs::start(app, planned.out.parent_path(), job_id(planned.out), [&] { return job(srt, planned); });
}

}  // namespace varnelle::voice
