#include "core/transcribe/job.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/addons/addons.hpp"
#include "core/engines/speech/whisperx.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/tool.hpp"
#include "core/transcribe/transcript.hpp"
#include "platform/process.hpp"

namespace varnelle::transcribe {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAudio = "audio.wav";
// The digests (transcript.hpp) of the transcript's files as the last part's
// first run found them and as it wrote them: {"found","wrote"}.
constexpr const char* kAtFinish = "transcript-at-finish.json";
// What the engine's reply is called where the user reads of it.
constexpr const char* kReplyWords = "the engine's reply";

// Whether a character is shown as itself inside a quoted name; the others
// are written as \u{…}.
bool shown(char32_t c) {
  if (c == ' ') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// A name between double quotes with its special characters escaped and each
// byte that is not UTF-8 written as \xHH; the form job ids are made from.
std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t from = i;
    const char32_t c = utf8::next(bytes, i);
    const bool invalid = c == utf8::kReplacement && bytes.substr(from, i - from) != "\xEF\xBF\xBD";
    if (invalid) {
      for (std::size_t k = from; k < i; ++k)
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[k]));
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (shown(c))
          out.append(bytes.substr(from, i - from));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return out + "\"";
}

// The engine's name in the sending note.
std::string_view engine_name(const engines::EngineChoice& engine) { return engine.name(); }

// ffmpeg's arguments that make `output` the engines' sound, 16 kHz mono
// 16-bit WAV. Taken out of a film, the sound leaves the other streams behind
// and the run reports its progress.
std::vector<std::string> speech_wav_args(const fs::path& input, const fs::path& output, bool from_film) {
  std::vector<std::string> args{"-y", "-nostdin", "-v", "error", "-i", input.string()};
  if (from_film) args.insert(args.end(), {"-vn", "-sn", "-dn"});
  args.insert(args.end(), {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav"});
  if (from_film) args.insert(args.end(), {"-progress", "pipe:1", "-nostats"});
  args.push_back(output.string());
  return args;
}

void move_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw Error::io(ec);
}


json::Value rules_json(const cues::CueRules& rules) {
  return {{"max_chars", rules.max_chars}, {"max_ms", rules.max_ms}};
}

bool is_khmer(std::string_view language) { return unicode::lower(language) == "km"; }

// Where earlier versions of the studio kept the engine's reply, in the work
// folder: "reply.json", with what it answers in "reply.key", and a reply to
// another request as "reply-<its key>.json". A job they left unfinished takes
// its reply onto the shelf (adopt_earlier), and a rebuild leaves them.
constexpr const char* kEarlierReply = "reply.json";
constexpr const char* kEarlierKey = "reply.key";

bool earlier_replies(const fs::path& name) {
  const std::string& file = name.native();
  return file == kEarlierReply || file == kEarlierKey || (file.starts_with("reply-") && file.ends_with(".json"));
}

}  // namespace

void to_json(json::Value& j, const Out& out) {
  j = json::Value::object({{out.kind == Out::Kind::File ? "file" : "stem", json::path_text(out.path)}});
}

void read_record(const json::Reader& r, Out& out) {
  const json::Value& v = r.value();
  if (!v.is_object()) r.fail_type("enum Out");
  if (v.size() != 1) r.fail("invalid type: map, expected map with a single key");
  const std::string key = v.begin().key();
  if (key == "file")
    out.kind = Out::Kind::File;
  else if (key == "stem")
    out.kind = Out::Kind::Stem;
  else
    r.fail(fmt::format("unknown variant `{}`, expected `File` or `Stem`", key));
  out.path = r.entry(key).as<fs::path>();
}

void to_json(json::Value& j, const Settings& s) {
  json::Value engine;
  engines::to_json(engine, s.engine);
  json::Value out;
  to_json(out, s.out);
  j = json::Value::object();
  j["engine"] = std::move(engine);
  j["language"] = json::or_null<json::Value>(s.language);
  j["speakers"] = json::or_null<json::Value>(s.speakers);
  j["strip_music"] = s.strip_music;
  j["rules"] = rules_json(s.rules);
  j["out"] = std::move(out);
}

void read_record(const json::Reader& r, Settings& s) {
  if (r.value().is_array()) {
    if (r.size() != 6) r.fail(fmt::format("invalid length {}, expected struct Settings with 6 elements", r.size()));
    s.engine = r.element(0).as<engines::EngineChoice>();
    s.language = r.element(1).as<std::optional<std::string>>();
    s.speakers = r.element(2).as<std::optional<std::uint8_t>>();
    s.strip_music = r.element(3).is_null() ? false : r.element(3).as<bool>();
    s.rules = r.element(4).as<cues::CueRules>();
    s.out = r.element(5).as<Out>();
    return;
  }
  r.expect_object("struct Settings");
  s.engine = r.get<engines::EngineChoice>("engine");
  s.language = r.get_optional<std::string>("language");
  s.speakers = r.get_optional<std::uint8_t>("speakers");
  s.strip_music = r.get_or<bool>("strip_music", false);
  s.rules = r.get<cues::CueRules>("rules");
  s.out = r.get<Out>("out");
}

std::string job_id(const fs::path& media, const Out& out) {
  const std::string text = fmt::format("{}|{}({})", utf8::lossy(media.native()),
                                       out.kind == Out::Kind::File ? "File" : "Stem", debug_quoted(out.path.native()));
  return "transcribe-" + digest::sha256_hex(text).substr(0, 12);
}

jobs::Job job(const fs::path& media, const Settings& settings) {
  json::Value value;
  to_json(value, settings);
  const fs::path dir = settings.out.path.parent_path();
  const std::string id = job_id(media, settings.out);
  // A finished run of this very request is recorded in its transcript: run
  // again, it asks anew, and a reply an earlier version kept for it goes too.
  const bool again = jobs::Job::saved_for(dir, id, {media}, value) == jobs::Job::Saved::RunAgain;
  return jobs::Job::resume_or_new(dir, id, Tool::Transcribe, {media}, std::move(value), 3,
                                  again ? jobs::Kept{} : earlier_replies);
}

void check_language(std::string_view language) {
  bool bad = language.find('/') != std::string_view::npos || language.find("..") != std::string_view::npos;
  for (unsigned char c : language) bad = bad || c < 0x20 || c == 0x7F;
  // The language names the subtitle file, so it must not lead anywhere else.
  if (bad)
    throw Error::message(fmt::format(
        "The language {} cannot be part of a file name. Choose a language code such as en or zh.", debug_quoted(language)));
}

Parts::Parts(const jobs::Job& job) {
  if (job.inputs.empty()) throw Error::message("The job has no input file.");
  input_ = job.inputs.front();
  json::Document doc{json::Value(job.settings)};
  settings_ = doc.reader().as<Settings>();
}

void check_not_khmer(std::string_view language, const Out& out, bool heard) {
  if (out.kind != Out::Kind::Stem || !is_khmer(language)) return;
  const std::string subtitles = utf8::lossy(out.path.filename().native()) + ".km.srt";
  if (heard)
    throw Error::message(fmt::format(
        "The engine heard Khmer (km), but {} holds the film's Khmer subtitles, so the transcript cannot take its "
        "name. Choose the spoken language on 2 Transcribe and start again: the engine's reply is kept, so nothing "
        "is sent or paid for again.",
        subtitles));
  throw Error::message(fmt::format(
      "A transcript in {} would be named {}, which holds the film's Khmer subtitles. Choose the language spoken in "
      "the film.",
      language, subtitles));
}

void Parts::part(std::uint32_t index, jobs::Ctx& ctx) {
  const fs::path work = ctx.job.make_work_dir();
  if (index == 0)
    extract(ctx, work);
  else if (index == 1)
    transcribe(ctx, work);
  else
    build(ctx, work);
}

std::optional<fs::path> Parts::film_folder() const {
  const fs::path folder = settings_.out.path.parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(folder / "film.json", ec)) return std::nullopt;
  return folder;
}

std::vector<std::string> Parts::recorded_inputs() const {
  if (input_.parent_path() != settings_.out.path.parent_path()) return {};
  return {input_.filename().string()};
}

std::string Parts::input_name() const {
  const std::vector<std::string> named = recorded_inputs();
  return named.empty() ? utf8::lossy(input_.native()) : named.front();
}

manifest::Hashes Parts::hash_input() const { return {{input_name(), manifest::hash_file(input_)}}; }

json::Value Parts::sound(const fs::path& work) const {
  json::Value sound = json::Value::object();
  // The input as the extraction read it.
  const std::string input = input_name();
  try {
    sound["input"] = manifest::kept_read(work, settings_.out.path.parent_path(), {input}).at(input);
  } catch (const Error&) {
    sound["input"] = nullptr;  // neither kept nor readable: the rest still tells one sound from another
  }
  sound["strip_music"] = settings_.strip_music;
  return sound;
}

std::string Parts::reply_name(const fs::path& work, const std::optional<std::string>& language) const {
  json::Value engine;
  engines::to_json(engine, settings_.engine);
  json::Value asked = json::Value::object();
  asked["engine"] = std::move(engine);
  asked["language"] = json::or_null<json::Value>(language);
  asked["speakers"] = json::or_null<json::Value>(settings_.speakers);
  asked["sound"] = sound(work);
  return fmt::format("reply-{}.json", paid::key_of(asked));
}

std::optional<fs::path> Parts::kept_reply(const jobs::Job& job) const {
  const paid::Shelf shelf = job.shelf();
  const std::optional<std::string> name = kept_reply_name(shelf, job.work_dir());
  if (!name) return std::nullopt;
  return shelf.file(*name);
}

bool Parts::adopt_earlier(const paid::Shelf& shelf, const fs::path& work, const std::string& name) const {
  // What an earlier version keyed its reply by: 24 hex digits of the engine,
  // the hints, the music removal and the input as the extraction read it.
  json::Value engine;
  engines::to_json(engine, settings_.engine);
  json::Value asked = json::Value::object();
  asked["engine"] = std::move(engine);
  asked["language"] = json::or_null<json::Value>(settings_.language);
  asked["speakers"] = json::or_null<json::Value>(settings_.speakers);
  asked["strip_music"] = settings_.strip_music;
  asked["input"] = sound(work)["input"];
  const std::string key = digest::sha256_hex(json::compact(asked)).substr(0, 24);
  std::optional<std::string> reply;
  try {
    std::optional<std::string> answers;
    try {
      answers = read_bytes(work / kEarlierKey);
    } catch (const Error&) {
      // Kept without its request: the job's own, as those versions took it.
    }
    if (!answers || *answers == key) reply = read_bytes(work / kEarlierReply);
  } catch (const Error&) {
    // None there.
  }
  if (!reply) {
    try {
      reply = read_bytes(work / fmt::format("reply-{}.json", key));
    } catch (const Error&) {
      return false;
    }
  }
  // Copied, not moved: the earlier file stays until the job is done.
  shelf.keep(name, std::move(*reply), kReplyWords);
  return true;
}

std::optional<std::string> Parts::kept_reply_name(const paid::Shelf& shelf, const fs::path& work) const {
  std::string name = reply_name(work, settings_.language);
  if (shelf.has(name) || adopt_earlier(shelf, work, name)) return name;
  if (!settings_.language) return std::nullopt;
  // The reply to the same run without a language, which the engine heard as
  // Khmer (check_not_khmer refused it), serves the run that names the spoken
  // language: it is read where it lies, neither moved nor paid for again.
  name = reply_name(work, std::nullopt);
  // A look, through a view that notes nothing: it counts as used only once read for the transcript.
  const std::optional<std::string> reply = paid::Shelf(shelf.dir()).find(name);
  if (!reply) return std::nullopt;
  try {
    const engines::Heard heard = settings_.engine.parse(*reply);
    if (heard.language && is_khmer(*heard.language)) return name;
  } catch (const Error&) {
    // Not a reply this engine reads: it answers nothing here.
  }
  return std::nullopt;
}

std::optional<jobs::Stale> Parts::stale(const jobs::Job& job) {
  const fs::path work = job.work_dir();
  const std::optional<std::string> changed = manifest::changed_since_read(work, hash_input());
  if (!changed) return std::nullopt;
  const paid::Shelf shelf = job.shelf();
  // A reply paid for is neither thrown away nor paid for again on a guess.
  if (const std::optional<std::string> reply = kept_reply_name(shelf, work))
    throw Error::message(fmt::format(
        "{} has changed since its sound was sent to {}. The engine's reply for the earlier file is kept at {}: put "
        "the earlier file back and try again to build the transcript from it, or start a new transcription with "
        "other settings to send the file as it is now (paid again).",
        *changed, engine_name(settings_.engine), utf8::lossy(shelf.file(*reply).native())));
  return jobs::Stale{0, fmt::format("{} has changed since its sound was extracted: extracting it again", *changed)};
}

void Parts::extract(jobs::Ctx& ctx, const fs::path& work) {
  const ffmpeg::MediaFacts facts = ffmpeg::probe(input_);
  if (!facts.audio_codec)
    throw Error::message("This file has no sound to transcribe. Choose a file with speech in it.");
  ctx.note("Extracting the sound");
  // The film is read only here: hashed just before, the transcript is
  // recorded as made from it even when the last part runs days later, and a
  // resume finds whether it changed since.
  manifest::keep_read(work, hash_input());

  const fs::path partial = work / fmt::format("{}.part", kAudio);
  const ffmpeg::Run extraction{.args = speech_wav_args(input_, partial, true),
                               .on_time = ffmpeg::fraction_of(facts.duration_s, [&](float f) { ctx.fraction(f); })};
  ctx.pause.until([&](std::stop_token stop) { return ffmpeg::run(extraction, stop); });

  if (settings_.strip_music) {
    ctx.note("Removing music and effects");
    auto stems = ctx.pause.until([&](std::stop_token stop) {
      return addons::separate(
          partial, work / "separate", [&](float f, const std::string&) { ctx.fraction(f); }, stop);
    });
    to_speech_wav(stems.first, partial);
    ctx.job.log("Music and effects removed with Demucs");
  }
  move_over(partial, work / kAudio);
  ctx.job.log(fmt::format("Sound extracted: {} s", std::llround(facts.duration_s)));
}

void to_speech_wav(const fs::path& speech, const fs::path& destination) {
  const fs::path temporary = fs::path(destination).replace_extension("speech.wav");
  ffmpeg::run({.args = speech_wav_args(speech, temporary, false)});
  move_over(temporary, destination);
}

void Parts::transcribe(jobs::Ctx& ctx, const fs::path& work) {
  const paid::Shelf shelf = ctx.job.shelf();
  if (kept_reply_name(shelf, work)) {
    ctx.job.log("Using the engine reply saved earlier. Nothing was uploaded again.");
    return;
  }
  std::error_code ec;
  const fs::path audio = work / kAudio;
  const auto size = fs::file_size(audio, ec);
  if (ec) throw Error::io(ec);
  ctx.note(fmt::format("Sending {} MB of sound to {} and waiting for the transcript",
                       std::llround(static_cast<double>(size) / 1'000'000), engine_name(settings_.engine)));

  const engines::Hints hints{settings_.language, settings_.speakers};
  const std::string name = reply_name(work, settings_.language);
  const engines::Paid paid{shelf, sound(work), name};
  std::string reply;
  if (settings_.engine.kind() == engines::EngineChoice::Kind::WhisperX) {
    ctx.note("Transcribing on this computer with WhisperX");
    reply = ctx.pause.until([&](std::stop_token stop) {
      return whisperx::transcribe(
          audio, hints,
          [&](float fraction, const std::string& note) {
            ctx.fraction(fraction);
            if (!note.empty()) ctx.note(note);
          },
          stop);
    });
  } else {
    reply = ctx.pause.until(
        [&](std::stop_token stop) { return settings_.engine.transcribe(audio, hints, paid, stop); });
  }
  const std::size_t size_kb = reply.size() / 1000;
  paid.keep(name, std::move(reply), kReplyWords);
  ctx.job.log(fmt::format("Engine reply saved ({} KB)", size_kb));
}

void Parts::build(jobs::Ctx& ctx, const fs::path& work) {
  ctx.note("Building cues");
  const paid::Shelf shelf = ctx.job.shelf();
  const std::optional<std::string> name = kept_reply_name(shelf, work);
  const std::optional<std::string> reply = name ? shelf.find(*name) : std::nullopt;
  if (!reply)
    throw Error::message("The engine's reply is no longer kept for this job. Start the transcription over to send "
                         "the sound again.");
  const fs::path reply_file = shelf.file(*name);
  engines::Heard heard;
  try {
    heard = settings_.engine.parse(*reply);
  } catch (const Error& e) {
    throw Error::message(fmt::format("The engine's reply could not be read ({}). It is kept at {}.", e.text(),
                                     utf8::lossy(reply_file.native())));
  }
  const cues::Built built = cues::build(heard, settings_.rules);

  fs::path srt = settings_.out.path;
  if (settings_.out.kind == Out::Kind::Stem) {
    const std::string language = settings_.language.value_or(heard.language.value_or("en"));
    check_language(language);
    check_not_khmer(language, settings_.out, !settings_.language);
    srt = fs::path(settings_.out.path.native() + "." + language + ".srt");
  }

  Transcript transcript;
  for (std::size_t n = 1; n <= built.labels.size(); ++n)
    transcript.speakers.emplace(fmt::format("S{}", n), Speaker{fmt::format("Speaker {}", n), std::nullopt});
  const std::size_t count = std::min(built.cues.size(), built.reviews.size());
  for (std::size_t k = 0; k < count; ++k)
    transcript.lines.push_back({built.cues[k], built.reviews[k].flags, built.reviews[k].confidence, false});
  transcript.rules = built.checks;
  transcript.audio = work / kAudio;

  // This part run again after a crash cut it off finds the transcript it
  // wrote, or one the user saved since, which stays: so its first run notes
  // the files as it found them and as it writes them, before it writes.
  const fs::path note = work / kAtFinish;
  const std::string now = digest(srt);
  std::optional<json::Value> first;
  try {
    first = json::parse(read_bytes(note));
  } catch (const std::exception&) {
    // The first run of this part.
  }
  if (first && first->is_object() && now != first->value("found", "") && now != first->value("wrote", "")) {
    transcript = open(srt);
    ctx.job.log(fmt::format("Kept {} as it was saved while this run was stopped, instead of the run's transcript.",
                            utf8::lossy(srt.filename().native())));
  } else {
    if (!first) write_atomic(note, json::compact(json::Value{{"found", now}, {"wrote", digest(transcript)}}));
    save(srt, transcript);
  }

  if (const auto folder = film_folder()) {
    manifest::Film film = manifest::Film::open(*folder);
    json::Value settings = json::Value::object();
    settings["engine"] = std::string(settings_.engine.id());
    settings["language"] = json::or_null<json::Value>(settings_.language);
    settings["speakers"] = json::or_null<json::Value>(settings_.speakers);
    settings["rules"] = rules_json(settings_.rules);
    const manifest::Hashes inputs = manifest::kept_read(work, *folder, recorded_inputs());
    film.record_read(srt.filename().string(), Tool::Transcribe, settings, inputs);
    film.record_read(speakers_path(srt).filename().string(), Tool::Transcribe, settings, inputs);
  }

  std::uint32_t problems = 0;
  for (const Line& line : transcript.lines) problems += line.flags.empty() ? 0 : 1;
  ctx.job.problems = problems;
  ctx.job.output = srt;
  ctx.job.log(fmt::format("{} cues, {} speakers, {} to check", transcript.lines.size(), transcript.speakers.size(),
                          problems));
}

}  // namespace varnelle::transcribe
