// The search's rows for transcription: one run with each engine, through the
// command table as the Transcribe screen starts it, and the transcript's save.
#include <cstdlib>
#include <fstream>

#include "base/digest.hpp"
#include "core/keys.hpp"
#include "core/library/manifest.hpp"
#include "core/media/probe.hpp"
#include "fakes/assemblyai_service.hpp"
#include "fakes/gemini_stt_service.hpp"
#include "fakes/scribe_replies.hpp"
#include "fakes/scribe_service.hpp"
#include "support/addon.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "writes/rows.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

// A film of tone in a small video, with its media facts.
void tone_film(const World& w, double seconds) {
  if (!make_video(w.film / "film.mp4", seconds)) throw Error::message("ffmpeg could not make the film");
  manifest::Film film{w.film, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  film.manifest.source = "film.mp4";
  film.manifest.facts = ffmpeg::probe(w.film / "film.mp4");
  film.save();
}

// The first cue of the transcript, typed over in the editor and saved.
std::optional<Edit> edit_transcript(Driver& d) {
  const fs::path srt = d.film / "film.en.srt";
  std::error_code ec;
  if (!fs::exists(srt, ec)) return std::nullopt;
  json::Value transcript = d.ok("open_transcript", {{"path", srt.string()}});
  if (transcript["lines"].empty()) return std::nullopt;
  const std::string text = "Typed over by hand";
  transcript["lines"][0]["text"] = text;
  d.ok("save_transcript", {{"path", srt.string()}, {"transcript", transcript}});
  return Edit{srt, transcript["lines"][0]["n"].get<std::uint32_t>(), text};
}

namespace {

constexpr const char* kScribeUrl = "VARNELLE_TEST_SCRIBE_URL";

// A start from the Transcribe screen, with the cost confirmed; the job's id
// once it has ended, none when the start was refused.
std::optional<std::string> start_transcription(Driver& d, const std::string& engine) {
  const json::Value req = {{"dir", d.film.string()}, {"language", nullptr},   {"speakers", nullptr},
                           {"max_chars", 42},        {"max_secs", 7},         {"engine", engine},
                           {"strip_music", false},   {"confirmed_usd", 1.0}};
  const json::Value ended = d.run("start_transcribe", {{"req", req}});
  if (!ended.is_object()) return std::nullopt;
  return ended["id"].get<std::string>();
}

// The transcript as the editor opens it; none before there is one.
json::Value view_transcript(Driver& d) {
  const fs::path srt = d.film / "film.en.srt";
  std::error_code ec;
  if (!fs::exists(srt, ec)) return json::Value();
  return d.ok("open_transcript", {{"path", srt.string()}});
}

Scenario transcription(const std::string& engine) {
  Scenario s;
  s.name = "transcribe-" + engine;
  s.prepare = [](const World& w) { tone_film(w); };
  s.act = [engine](Driver& d) { return start_transcription(d, engine); };
  s.edit = edit_transcript;
  s.view = view_transcript;
  s.products = {"film.en.srt", "film.en.speakers.json", ".work/review/film.en.srt.json"};
  return s;
}

}  // namespace

std::vector<Scenario> transcribe_rows() {
  std::vector<Scenario> rows;

  Scenario replay = transcription("fixture");
  replay.services = [](Services& services) {
    const fs::path reply = temp_dir("replay") / "reply.json";
    std::ofstream(reply) << fakes::scribe_reply(7, 3, 2);
    services.env["VARNELLE_TRANSCRIBE_FIXTURE"] = reply.string();
  };
  replay.shards = 3;
  rows.push_back(replay);

  Scenario scribe = transcription("scribe");
  scribe.services = [](Services& services) {
    auto& service = services.make<fakes::ScribeService>();
    service.on_request = services.lasting(true, [&service](Fate fate) {
      service.server.fail_after_work("POST", "/speech-to-text", fate);
    });
    services.env[kScribeUrl] = service.base();
    services.paid(service.server, [](const SeenRequest& r) -> std::optional<std::string> {
      if (r.path != "/speech-to-text") return std::nullopt;
      std::string asked;
      for (const auto& [name, part] : r.files)
        asked += name + "=" + (name == "file" ? digest::sha256_hex(part.content) : part.content) + "&";
      return asked;
    });
  };
  scribe.open = [](Driver& d) {
    elevenlabs::set_base_for_tests(std::getenv(kScribeUrl));
    with_key(d, keys::KeyId::ElevenLabs);
  };
  scribe.shards = 3;
  rows.push_back(scribe);

  Scenario assemblyai = transcription("assemblyai");
  assemblyai.services = [](Services& services) {
    auto& service = services.make<fakes::AssemblyAiService>();
    service.on_request = services.lasting(true, [&service](Fate fate) {
      service.server.fail_after_work("POST", "/transcript", fate);
    });
    services.paid(service.server, [](const SeenRequest& r) -> std::optional<std::string> {
      if (r.method != "POST" || r.path != "/transcript") return std::nullopt;
      return r.body;
    });
  };
  assemblyai.open = [](Driver& d) { with_key(d, keys::KeyId::AssemblyAi); };
  assemblyai.shards = 3;
  rows.push_back(assemblyai);

  Scenario gemini = transcription("gemini");
  gemini.services = [](Services& services) {
    auto& service = services.make<fakes::GeminiSttService>();
    service.on_ask = services.lasting(true, [&service](Fate fate) {
      service.server.fail_after_work("POST", "/v1beta/interactions", fate);
    });
    // A word long enough that no line of the clean run's is left to check.
    service.words = R"([{"type":"word_info","text":"Hello","start_offset":"0.5s","end_offset":"1.3s","speaker":"A"}])";
    services.paid(service.server, [&service](const SeenRequest& r) -> std::optional<std::string> {
      if (r.path != "/v1beta/interactions" || r.method != "POST") return std::nullopt;
      // The sound a piece's address carries, not the address: an upload
      // again gives the same question a new one.
      json::Value asked = json::parse(r.body);
      asked["input"][0]["uri"] = service.sound_of(asked["input"][0]["uri"]);
      return json::compact(asked);
    });
  };
  gemini.open = [](Driver& d) { with_key(d, keys::KeyId::Gemini); };
  gemini.shards = 4;
  rows.push_back(gemini);

  // The editor's save of a transcript that the test replay made: a cue's text
  // and a speaker's name.
  Scenario save = transcription("fixture");
  save.name = "transcript-save";
  save.services = replay.services;
  save.ready = [](Driver& d) { start_transcription(d, "fixture"); };
  save.act = [](Driver& d) -> std::optional<std::string> {
    const fs::path srt = d.film / "film.en.srt";
    json::Value transcript = d.ok("open_transcript", {{"path", srt.string()}});
    transcript["lines"][0]["text"] = "Said again by hand";
    transcript["speakers"]["S1"]["name"] = "Dara";
    d.call("save_transcript", {{"path", srt.string()}, {"transcript", transcript}});
    return std::nullopt;
  };
  save.edit = {};
  rows.push_back(save);

  Scenario whisperx = transcription("whisperx");
  whisperx.services = [](Services& services) { services.make<StubAddon>(); };
  whisperx.shards = 3;
  rows.push_back(whisperx);

  return rows;
}

}  // namespace varnelle::testing::writes
