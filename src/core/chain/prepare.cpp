/*
 * Turns one pipeline step into a Prepared value: prepare() picks the step's helper, which gathers
 * the inputs and settings and leaves the building or resuming of the job to the make closure. The
 * transcribe and translate helpers first look for a saved unfinished job, because it decides both
 * what make hands back and whether there is still something to pay for. The voice and combine
 * helpers hand make finished settings only. Closures capture their data by value, so make can run
 * after the film and engines passed in are gone. Quotes are worked out before saved jobs and
 * settings are moved into the closures.
 */
#include "core/chain/prepare.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "base/error.hpp"
#include "core/chain/pending.hpp"
#include "core/combine/job.hpp"
#include "core/combine/start.hpp"
#include "core/library/hashes.hpp"
#include "core/speech/track.hpp"
#include "core/transcribe/job.hpp"
#include "core/transcribe/start.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/plan.hpp"
#include "core/voice/job.hpp"
#include "core/voice/start.hpp"
#include "core/voice/view.hpp"

namespace varnelle::chain {
namespace fs = std::filesystem;
using engines::EngineChoice;

namespace {

// The job's settings are copied into a document of their own, which stays alive while the reader
// works on it; the result is returned by value. Settings that do not fit T throw, and each caller
// decides whether that is fatal.
template <class T>
T read_settings(const jobs::Job& job) {
  json::Document doc{json::Value(job.settings)};
  return doc.reader().as<T>();
}

// The error_code overload keeps a path that cannot be examined from throwing: it simply counts as
// no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether `file` is no longer the one of hash `hash`; one that cannot be read
// proves nothing.
bool changed_since(const fs::path& file, const std::string& hash) {
  try {
    return manifest::hash_file(file) != hash;
  } catch (const Error&) {
    return false;
  }
}

Prepared transcribe_step(const manifest::Film& film, const Engines& engines, const Settings& settings) {
  if (!film.manifest.source) throw Error::message("This film has no video or audio to transcribe.");
  const fs::path input = film.path(*film.manifest.source);
  transcribe::Settings job;
  job.engine = engines.transcribe;
  job.rules = {84, 6000};
  job.out = transcript_out(film);

  // Safe to dereference because of the source check above: step_job gives none for this step only
  // when there is no media file.
  const StepJob where = *step_job(film, Step::Transcribe);
  Prepared prepared{where.id, where.dir, {}, std::nullopt};
  std::optional<jobs::Job> saved = unfinished(film.dir, prepared.id);
  // The job make runs is the saved one when there is one, so its own engine
  // is the one priced: a saved free run costs nothing, a saved paid one does.
  EngineChoice engine = engines.transcribe;
  if (saved) {
    try {
      engine = read_settings<transcribe::Settings>(*saved).engine;
    } catch (const Error&) {
      // Settings that do not read fail the job itself; the chain's engine is priced.
    }
  }
  // After its second part the engine's reply is saved: nothing is paid again.
  if (engine.key_id() && (!saved || saved->parts_done < 2)) {
    const std::optional<double> seconds = transcribe::duration_s(film, input);
    // With no estimate the quote stays empty, which the caller sees the same way as a free step.
    if (auto estimate = transcribe::estimate(settings, engine, seconds)) {
      const auto bytes = transcribe::upload_bytes(seconds);
      // Decimal megabytes, rounded to a whole number: 230,400,000 bytes reads "230 MB". The text
      // is used only when the length is known.
      const std::string size = fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1'000'000);
      prepared.quote = Quote{*estimate, seconds ? fmt::format("{} of sound from {} to the transcription engine", size,
                                                              name(input))
                                                : fmt::format("All the sound of {} to the transcription engine: "
                                                              "its length cannot be read, so its cost is not known",
                                                              name(input))};
    }
  }
  // Moving the saved job comes last, since the pricing above still reads it. A saved job wins over
  // the fresh settings, so a resumed run keeps its own engine even when the full dub now has
  // another.
  prepared.make = [saved = std::move(saved), input, job]() {
    return saved ? *saved : transcribe::job(input, job);
  };
  return prepared;
}

Prepared translate_step(const manifest::Film& film, const Engines& engines, const Settings& settings) {
  const translate::FilmPaths paths = translate::film_paths(film);
  if (!paths.source) throw Error::message("This film has no .en.srt or .zh.srt to translate.");
  const fs::path source = *paths.source;
  const fs::path out = paths.out;
  const StepJob where = *step_job(film, Step::Translate);
  Prepared prepared{where.id, where.dir, {}, std::nullopt};
  std::optional<jobs::Job> saved = unfinished(prepared.dir, prepared.id);

  translate::Settings job;
  if (saved) {
    // Nothing catches a failure here, unlike in the transcribe step: the input hash and the size
    // both come from these settings, so without them the step can be neither checked nor priced.
    job = read_settings<translate::Settings>(*saved);
    // A run made from a transcript changed since (the speakers checked)
    // refuses to go on: the step begins afresh from the transcript as it is,
    // as a start from the Translate screen does. The lines it paid for stay
    // kept, and are asked again only where the transcript changed them.
    if (changed_since(source, job.input_hash)) saved.reset();
  }
  // Reached with no saved job and also when a changed source has just dropped one; the settings
  // are then replaced whole, so nothing of the old run's choices carries over.
  if (!saved) {
    translate::Options options{translate::source_language(source).value_or("en"), translator::Register::Spoken, true,
                               true};
    if (const auto record = film.manifest.files.find(name(out)); record != film.manifest.files.end()) {
      try {
        json::Document doc{json::Value(record->second.settings)};
        // The options are assigned only after the whole record has been read, so a failure halfway
        // cannot leave a mix of recorded and default values.
        options = doc.reader().as<translate::Options>();
      } catch (const Error&) {
        // A record that does not hold the options leaves the defaults.
      }
    }
    // Stays none when there is no translation yet; with one it holds the stale cues, and that list
    // may be empty.
    std::optional<std::vector<std::uint32_t>> only;
    if (is_file(out)) only = translate::open(out, source).stale;  // only what changed is sent again
    translate::Glossary glossary = translate::read_glossary(film.path("glossary.json"));
    job = translate::Settings::make(source, out, engines.translate, translator::Task::Translate, std::move(only),
                                    std::move(options), std::move(glossary));
  }

  // Measured from whichever settings won above, so the price belongs to the job that make will
  // return.
  const translate::Size size = translate::size(source, job);
  // The last part is not counted as paid work. With 5 parts, 3 done still gives a quote (4 < 5),
  // while 4 done gives none (5 < 5).
  const bool parts_left = !saved || saved->parts_done + 1 < saved->parts_total;
  if (size.chars > 0 && job.engine.kind() == translator::TranslatorChoice::Kind::Gemini && parts_left) {
    // The price is per million characters, so 250,000 characters are passed as 0.25.
    if (auto estimate = cost::estimate(settings, "gemini", static_cast<double>(size.chars) / 1'000'000))
      prepared.quote = Quote{*estimate, fmt::format("{} cues of {} to {}", size.cues, name(source), job.engine.label())};
  }
  prepared.make = [saved = std::move(saved), source, job = std::move(job)]() {
    return saved ? *saved : translate::job(source, job);
  };
  return prepared;
}

Prepared voice_step(const manifest::Film& film, const Engines& engines, const Settings& settings) {
  const fs::path srt = translate::film_paths(film).out;
  const fs::path track = track::out_path(srt);
  voice::check_track(film, track);
  const std::optional<std::uint64_t> length = voice::film_length(film);
  voice::Draft draft = voice::draft(film.dir, track);
  // The settings must be made before the quote, because the quote's call moves the draft away.
  voice::Settings job = voice::settings(srt, draft, engines.voice, length);
  const voice::Quote price = voice::quote(voice::open(srt, std::move(draft), engines.voice, length), engines.voice,
                                          settings);

  const StepJob where = *step_job(film, Step::Voice);
  Prepared prepared{where.id, where.dir, {}, std::nullopt};
  // The line count and the price come from the same quote, so the text shown matches the sum.
  if (price.estimate)
    prepared.quote = Quote{*price.estimate,
                           fmt::format("{} lines of {} to {}", price.cues, name(srt), engines.voice.name())};
  prepared.make = [srt, job = std::move(job)]() { return voice::job(srt, job); };
  return prepared;
}

Prepared combine_step(const manifest::Film& film) {
  if (!film.manifest.source) throw Error::message("This film has no video to lay the Khmer voices over.");
  const fs::path out = *output(film, Step::Combine);
  combine::Settings job = default_render(film);
  if (const auto record = film.manifest.files.find(name(out)); record != film.manifest.files.end()) {
    const json::Value& saved = record->second.settings;
    // The record's shape is checked first, so one without a "settings" object inside it leaves the
    // default render in place without an exception.
    if (saved.is_object() && saved.contains("settings")) {
      try {
        json::Document doc{json::Value(saved["settings"])};
        job = doc.reader().as<combine::Settings>();
        job.sample_from.reset();  // a full dub renders the whole film
      } catch (const Error&) {
        // Settings that do not read leave the defaults.
      }
    }
  }
  // Checked only now because recorded settings may have replaced the defaults, output path
  // included. The id and folder below follow that same final path.
  combine::check_out(job);
  return {combine::job_id(job.out), job.out.parent_path(), [job]() { return combine::job(job); }, std::nullopt};
}

}  // namespace

combine::Settings default_render(const manifest::Film& film) {
  static constexpr const char* kCopied[] = {"h264", "hevc", "av1", "vp9", "mpeg4"};
  const std::string& stem = film.manifest.stem;
  combine::Settings s;
  s.video = film.path(film.manifest.source.value_or(""));
  s.voice = film.path(stem + ".km.wav");
  s.mix = {{0, false}, {-6, false}, {-18, true}, true};
  s.lufs = -16;
  s.picture = combine::Picture::Reencode;
  if (film.manifest.facts && film.manifest.facts->video_codec) {
    // The codec must match a whole name exactly, letter case included; anything else keeps the
    // re-encoding set above.
    for (const char* codec : kCopied)
      if (*film.manifest.facts->video_codec == codec) s.picture = combine::Picture::Copy;
  }
  s.tracks = combine::Tracks::KhmerAndOriginal;
  const fs::path subs = film.path(stem + ".km.srt");
  // Without a Khmer subtitle file the subtitle setting keeps its own default.
  if (is_file(subs)) s.subs = {combine::Subs::Kind::Track, subs};
  s.out = film.path(stem + ".km.mp4");
  return s;
}

Prepared prepare(const manifest::Film& film, Step step, const Engines& engines, const Settings& settings) {
  switch (step) {
    case Step::Transcribe: return transcribe_step(film, engines, settings);
    case Step::Translate: return translate_step(film, engines, settings);
    case Step::Voice: return voice_step(film, engines, settings);
    case Step::Combine: return combine_step(film);
  }
  // Reached only by a value outside the four steps. The switch has no default label, so a compiler
  // can warn when a new step is not handled.
  throw Error::message("unknown step");
}

}  // namespace varnelle::chain
