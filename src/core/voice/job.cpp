#include "core/voice/job.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/speech/track.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/khmer_file.hpp"
#include "core/voice/lines.hpp"

namespace varnelle::voice {
namespace fs = std::filesystem;

namespace {

bool has_manifest(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "film.json", ec);
}

}  // namespace

void to_json(json::Value& j, const Settings& s) {
  j = json::Value::object();
  write_draft_fields(j, s.draft);
  to_json(j["engine"], s.engine);
  j["out"] = json::path_text(s.out);
  j["duration_ms"] = json::or_null<json::Value>(s.duration_ms);
  j["srt_hash"] = s.srt_hash;
}

void read_record(const json::Reader& r, Settings& s) {
  r.expect_object("struct Settings");
  read_draft_fields(r, s.draft);
  s.engine = r.get<VoiceChoice>("engine");
  s.out = r.get<fs::path>("out");
  s.duration_ms = r.get_optional<std::uint64_t>("duration_ms");
  s.srt_hash = r.get<std::string>("srt_hash");
}

void to_json(json::Ordered& j, const Quote& quote) {
  j = json::Ordered::object();
  j["cues"] = quote.cues;
  j["chars"] = quote.chars;
  j["engine"] = quote.engine;
  j["estimate"] = cost::estimate_json(quote.estimate);
}

Settings settings(const fs::path& srt, Draft draft, VoiceChoice engine, std::optional<std::uint64_t> duration_ms) {
  const std::vector<srt::Cue> cues = read_cues(srt);
  complete(draft.cast, labels_of(cues), read_speakers(srt), engine);
  std::string hash = manifest::hash_file(srt);
  return {std::move(draft), std::move(engine), track::out_path(srt), duration_ms, std::move(hash)};
}

std::string job_id(const fs::path& track) {
  return "voice-" + digest::sha256_hex(utf8::lossy(track.native())).substr(0, 12);
}

jobs::Job job(const fs::path& srt, const Settings& settings) {
  const std::vector<srt::Cue> cues = read_cues(srt);
  if (cues.empty()) throw Error::message(fmt::format("{} has no cues to voice.", utf8::lossy(srt.native())));
  json::Value value;
  to_json(value, settings);  // a path that is not UTF-8 fails here, before any job file is touched
  // One id per track, whatever the draft: a changed draft replaces the job.
  return jobs::Job::resume_or_new(settings.out.parent_path(), job_id(settings.out), Tool::Voice, {srt},
                                  std::move(value),
                                  static_cast<std::uint32_t>(cues.size() + 1));
}

Quote quote(const View& view, const VoiceChoice& engine, const varnelle::Settings& app) {
  Quote quote;
  quote.engine = std::string(engine.label());
  for (const CueView& cue : view.cues) {
    if (cue.state != State::Waiting && cue.state != State::Failed) continue;
    ++quote.cues;
    quote.chars += cue.chars;
  }
  if (quote.cues > 0)
    quote.estimate = cost::estimate(app, engine.id(), static_cast<double>(quote.chars) / 1'000'000);
  return quote;
}

void keep(const fs::path& srt) {
  const fs::path track = track::out_path(srt);
  write_snapshot(track, read_cues(srt));
  const fs::path dir = srt.parent_path();
  if (has_manifest(dir)) manifest::Film::open(dir).accept(track.filename().string());
}

bool set_texts(const fs::path& srt, const std::map<std::uint32_t, std::string>& texts,
               const std::function<void(translate::KhmerFile& file)>& also) {
  translate::KhmerFile file = translate::KhmerFile::open(srt);
  if (file.cues.empty() || texts.empty()) return false;
  bool edited = false;
  for (srt::Cue& cue : file.cues) {
    const auto text = texts.find(cue.n);
    if (text == texts.end()) continue;
    std::string clean = srt::clean_text(text->second);
    if (clean == cue.text) continue;
    cue.text = std::move(clean);
    // A line typed here is the user's as much as one typed on Translate.
    translate::mark_edited(file.state, cue.n, true);
    edited = true;
  }
  if (!edited) return false;
  if (also) also(file);
  // The record before the file: a save cut off between them is made again
  // whole, while one whose file landed first would find no text to change
  // and leave the record behind. A film.json that cannot be opened or saved
  // keeps no text from the file, and is told after it.
  std::optional<Error> unrecorded;
  if (const fs::path dir = srt.parent_path(); has_manifest(dir)) {
    const std::string name = srt.filename().string();
    try {
      manifest::Film::update(dir, [&](manifest::Film& film) {
        manifest::FileRecord& record = film.manifest.files[name];
        record.tool = Tool::Voice;
        record.made_at = now();
      });
    } catch (const Error& e) {
      unrecorded = e;
    }
  }
  file.write(translate::KhmerFile::History::None);
  if (unrecorded) throw *unrecorded;
  return true;
}

}  // namespace varnelle::voice
