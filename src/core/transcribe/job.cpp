#include "core/transcribe/job.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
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
#include "core/jobs/unwritten.hpp"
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
constexpr const char* kReply = "reply.json";
// What the reply answers (reply_key()); a reply to another request waits as
// "reply-<its key>.json".
constexpr const char* kReplyKey = "reply.key";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path reply_to(const fs::path& work, std::string_view key) {
  return work / fmt::format("reply-{}.json", key);
}

// The engine's replies, paid for, survive a rebuild of the job: each with
// what it answers, so the new request reuses only one that answers it.
jobs::Kept replies_in(const fs::path& work) {
  return [work](const fs::path& name) {
    const std::string& file = name.native();
    if (file == kReply) return is_file(work / kReplyKey);  // a reply of no known request is not reused
    return file == kReplyKey || (file.starts_with("reply-") && file.ends_with(".json"));
  };
}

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

// Where a reply heard as Khmer waits while a new job's work folder is made:
// beside the work folders, outside the one that is wiped.
fs::path waiting_reply(const fs::path& dir, std::string_view id) {
  return dir / ".work" / (std::string(id) + ".reply.json");
}

// The saved reply of job `id` that the engine heard as Khmer, when `settings`
// ask for the same run with the spoken language named: the saved job is
// unfinished and was made without a language, from the same input, with the
// same engine, speakers and music removal. None otherwise.
std::optional<fs::path> heard_khmer(const fs::path& media, const Settings& settings, const std::string& id) {
  if (!settings.language) return std::nullopt;
  const fs::path dir = settings.out.path.parent_path();
  jobs::Job saved;
  Settings was;
  try {
    saved = jobs::Job::load(jobs::Job::path(dir, id));
    was = json::Document{json::Value(saved.settings)}.reader().as<Settings>();
  } catch (const Error&) {
    return std::nullopt;  // no saved job, or one that does not read: nothing to carry
  }
  const bool same_run = saved.state != jobs::JobState::Done && saved.inputs == std::vector<fs::path>{media} &&
                        !was.language && was.engine == settings.engine && was.speakers == settings.speakers &&
                        was.strip_music == settings.strip_music;
  if (!same_run) return std::nullopt;
  // The waiting place too: a start that stopped between the two moves left it there.
  for (const fs::path& reply : {saved.work_dir() / kReply, waiting_reply(dir, id)}) {
    try {
      const engines::Heard heard = was.engine.parse(read_bytes(reply));
      if (heard.language && is_khmer(*heard.language)) return reply;
    } catch (const Error&) {
      // Not there, or not a reply this engine reads.
    }
  }
  return std::nullopt;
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
  // A paid reply is kept until it is used: the new job wipes the old work folder.
  const std::optional<fs::path> heard = heard_khmer(media, settings, id);
  const fs::path waiting = waiting_reply(dir, id);
  if (heard && *heard != waiting) move_over(*heard, waiting);
  jobs::Job saved;
  saved.dir = dir;
  saved.id = id;
  try {
    saved = jobs::Job::load(jobs::Job::path(dir, id));
  } catch (const Error&) {
    // No saved job: nothing to keep.
  }
  // A finished job's reply is recorded in its transcript: started again, it is a new run.
  const jobs::Kept kept = saved.state == jobs::JobState::Done ? jobs::Kept{} : replies_in(saved.work_dir());
  jobs::Job made = jobs::Job::resume_or_new(dir, id, Tool::Transcribe, {media}, std::move(value), 3, kept);
  if (heard) {
    const fs::path work = made.make_work_dir();
    move_over(waiting, work / kReply);
    // Taken on purpose for the request that names the language.
    std::error_code ec;
    fs::remove(work / kReplyKey, ec);
    if (ec) throw Error::io(ec);
  }
  return made;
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

std::string Parts::reply_key(const fs::path& work) const {
  json::Value engine;
  engines::to_json(engine, settings_.engine);
  json::Value asked = json::Value::object();
  asked["engine"] = std::move(engine);
  asked["language"] = json::or_null<json::Value>(settings_.language);
  asked["speakers"] = json::or_null<json::Value>(settings_.speakers);
  asked["strip_music"] = settings_.strip_music;
  // The sound sent is the input's, as the extraction read it.
  const std::string input = input_name();
  try {
    asked["input"] = manifest::kept_read(work, settings_.out.path.parent_path(), {input}).at(input);
  } catch (const Error&) {
    asked["input"] = nullptr;  // neither kept nor readable: the sound alone says what was sent
  }
  return digest::sha256_hex(json::compact(asked)).substr(0, 24);
}

std::optional<jobs::Stale> Parts::stale(const jobs::Job& job) {
  const fs::path work = job.work_dir();
  const std::optional<std::string> changed = manifest::changed_since_read(work, hash_input());
  if (!changed) return std::nullopt;
  const fs::path reply = work / kReply;
  std::error_code ec;
  // A reply paid for is neither thrown away nor paid for again on a guess.
  if (fs::is_regular_file(reply, ec))
    throw Error::message(fmt::format(
        "{} has changed since its sound was sent to {}. The engine's reply for the earlier file is kept at {}: put "
        "the earlier file back and try again to build the transcript from it, or start a new transcription with "
        "other settings to send the file as it is now (paid again).",
        *changed, engine_name(settings_.engine), utf8::lossy(reply.native())));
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
  const fs::path reply_file = work / kReply;
  const std::string key = reply_key(work);
  // A reply whose write failed earlier in this process is written now.
  jobs::write_held(reply_file);
  if (is_file(reply_file)) {
    std::optional<std::string> answers;
    try {
      answers = read_bytes(work / kReplyKey);
    } catch (const Error&) {
      // Saved without its request: taken as this job's.
    }
    // One that cannot name a file is taken as saved without it.
    const bool named =
        answers && answers->size() == key.size() && std::all_of(answers->begin(), answers->end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
    if (!named || *answers == key) {
      ctx.job.log("Using the engine reply saved earlier. Nothing was uploaded again.");
      return;
    }
    // A reply to another request stays, under what it answers.
    move_over(reply_file, reply_to(work, *answers));
  }
  if (is_file(reply_to(work, key))) {
    write_atomic(work / kReplyKey, key);
    move_over(reply_to(work, key), reply_file);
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
    reply = ctx.pause.until([&](std::stop_token stop) { return settings_.engine.transcribe(audio, hints, stop); });
  }
  write_atomic(work / kReplyKey, key);
  jobs::write_or_hold(reply_file, reply);
  ctx.job.log(fmt::format("Engine reply saved ({} KB)", reply.size() / 1000));
}

void Parts::build(jobs::Ctx& ctx, const fs::path& work) {
  ctx.note("Building cues");
  const fs::path reply_file = work / kReply;
  const std::string reply = read_bytes(reply_file);
  engines::Heard heard;
  try {
    heard = settings_.engine.parse(reply);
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
  save(srt, transcript);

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
