// The search's rows for voicing: a run of the voice job with Kiri TTS (a
// paid engine), a re-voice of one edited cue, the speaker-sex guess by
// Gemini, and the Voice screen's saves (its texts and plan, and keeping a
// track), through the command table as the Voice screen calls it; and the
// Settings screen's saves: the settings, and signing in to a publishing site
// and out of it, whose password goes to the keychain. (The sex guess from
// pitch writes nothing, so it has no write to search; nor do set_key and
// delete_key, whose keys go to the keychain alone.)
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/digest.hpp"
#include "core/engines/gemini.hpp"
#include "core/keys.hpp"
#include "fakes/gemini_stt_service.hpp"
#include "fakes/site.hpp"
#include "fakes/voice_service.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "writes/rows.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

namespace {

constexpr const char* kListenerBase = "VARNELLE_TEST_LISTENER_BASE";

// Three cues of two speakers; the second is spoken too long for its slot, so
// its clip is sped up.
constexpr const char* kKhmer =
    "1\n00:00:00,500 --> 00:00:02,000\n[S1] \u179F\u17BD\u179F\u17D2\u178F\u17B8 one\n\n"
    "2\n00:00:02,500 --> 00:00:04,000\n[S2] \u179B\u17D2\u17A2 long two\n\n"
    "3\n00:00:04,500 --> 00:00:06,000\n[S1] \u17A2\u179A\u1782\u17BB\u178E three\n";

// A film with its Khmer subtitles, and settings that voice with Kiri TTS.
void khmer_film(const World& w) {
  write_text(w.film / "film.km.srt", kKhmer);
  write_text(w.film / "film.json", R"({"version":1,"title":"Film","stem":"film","created_at":1})");
  Settings settings = Settings::load(w.config);
  settings.voice_engine = "kiri";
  settings.save(w.config);
}

// A canonical WAV of `ms` of a square wave at `hz`, no sample near silence,
// so that trimming keeps it whole and the clip holds the very bytes paid for.
std::string square_wav(std::uint64_t ms, double hz) {
  const std::size_t samples = ms * 48;
  const auto head = wav::header(samples);
  std::string bytes(head.begin(), head.end());
  for (std::size_t i = 0; i < samples; ++i) {
    const std::int16_t s = std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000) >= 0 ? 8000 : -8000;
    bytes += static_cast<char>(s & 0xFF);
    bytes += static_cast<char>((s >> 8) & 0xFF);
  }
  return bytes;
}

// Kiri answering each line with a clip of its own: its pitch from what was
// asked, 1650 ms for a line that says "long" (too long for its cue), else
// 1200 ms. Each line is billed, so the quit waits for it, and its answer can
// be lost after the work.
void kiri(Services& services) {
  auto& service = services.make<fakes::VoiceService>("/audio/speech");
  const std::function<void()> billed = services.lasting(true, [&service](Fate fate) {
    service.server().fail_after_work("POST", "/audio/speech", fate);
  });
  service.answer_by([billed](const std::string& body) {
    billed();
    const std::string line = json::parse(body).value("input", "");
    const double hz = 200 + std::stoul(digest::sha256_hex(body).substr(0, 4), nullptr, 16) % 400;
    return fakes::Reply{200, square_wav(line.find("long") != std::string::npos ? 1650 : 1200, hz)};
  });
  services.env["VARNELLE_KIRI_URL"] = service.url();
  services.paid(service.server(), [](const SeenRequest& r) -> std::optional<std::string> { return r.body; });
}

json::Value voice_view(Driver& d) { return d.ok("voice_open", {{"dir", d.film.string()}}); }

// What the Voice screen's editor holds: the plan, the texts, and which cues
// changed since the track was made (the state of each clip is the run's
// progress, not the editor's).
json::Value voice_editor(Driver& d) {
  const json::Value view = voice_view(d);
  if (view.is_null()) return view;
  json::Value texts = json::Value::object();
  for (const json::Value& cue : view["cues"]) texts[std::to_string(cue["n"].get<std::uint32_t>())] = cue["text"];
  return {{"draft", view["draft"]}, {"texts", texts}, {"changed", view["changed"]}, {"out_exists", view["out_exists"]}};
}

// "Voice all", or "Re-voice", from the Voice screen with the plan it shows
// and the cost confirmed; the job's id once it has ended, none when the
// start was refused.
std::optional<std::string> start_voice(Driver& d) {
  const json::Value draft = voice_view(d)["draft"];
  const json::Value ended =
      d.run("start_voice", {{"req", {{"dir", d.film.string()}, {"draft", draft}, {"confirmed_usd", 1.0}}}});
  if (!ended.is_object()) return std::nullopt;
  return ended["id"].get<std::string>();
}

// A cue's "Text to speak" typed over on the Voice screen and saved.
std::optional<Edit> edit_line(Driver& d, std::uint32_t n, const std::string& text) {
  const json::Value draft = voice_view(d)["draft"];
  d.ok("voice_save", {{"dir", d.film.string()}, {"draft", draft}, {"texts", {{std::to_string(n), text}}}});
  return Edit{d.film / "film.km.srt", n, text};
}

const std::vector<std::string> kTrack = {
    "film.km.wav",      "film.km.S1.wav", "film.km.S2.wav", "film.km.voice-timing.json",
    "film.km.srt",      ".work/voice/film.km.wav.cues.json", ".work/voice/film.km.wav.draft.json"};

// A run of the voice job from the Voice screen over a film's Khmer
// subtitles, with Kiri TTS and its key.
Scenario voicing(std::string name) {
  Scenario s;
  s.name = std::move(name);
  s.services = kiri;
  s.prepare = khmer_film;
  s.open = [](Driver& d) { with_key(d, keys::KeyId::Kiri); };
  s.act = start_voice;
  s.edit = [](Driver& d) { return edit_line(d, 2, "\u1790\u17D2\u1798\u17B8 typed again"); };
  s.view = voice_editor;
  s.products = kTrack;
  s.told_at_start = false;  // a line's note lies in the clip cache
  return s;
}

// A row of one save of the Voice screen on a voiced film.
Scenario voice_save_row(std::string name, std::function<void(Driver&)> save) {
  Scenario s = voicing(std::move(name));
  s.ready = [](Driver& d) { start_voice(d); };
  s.act = [save = std::move(save)](Driver& d) -> std::optional<std::string> {
    save(d);
    return std::nullopt;
  };
  s.edit = {};
  s.products = {"film.km.srt", ".work/voice/film.km.wav.cues.json", ".work/voice/film.km.wav.draft.json",
                ".work/translate/film.km.srt.json"};
  return s;
}

// A film with two speakers' sound, S1 low and S2 high, and Khmer subtitles.
void listened_film(const World& w) {
  if (!make_media({"-f", "lavfi", "-i",
                   "aevalsrc=if(lt(t\\,3)\\,0.5*sin(2*PI*120*t)\\,0.5*sin(2*PI*220*t)):s=16000:d=6",
                   (w.film / "film.wav").string()}))
    throw Error::message("ffmpeg could not make the film's sound");
  write_text(w.film / "film.json",
             R"({"version":1,"title":"Film","stem":"film","created_at":1,"source":"film.wav"})");
  write_text(w.film / "film.km.srt",
             "1\n00:00:00,200 --> 00:00:02,800\n[S1] low\n\n2\n00:00:03,200 --> 00:00:05,800\n[S2] high\n");
}

// Two accounts of the first publishing site, each at an address of its own.
constexpr const char* kSiteA = "VARNELLE_TEST_SITE_A";
constexpr const char* kSiteB = "VARNELLE_TEST_SITE_B";

void two_sites(Services& services) {
  for (const auto& [name, who] : {std::pair{kSiteA, "a"}, std::pair{kSiteB, "b"}}) {
    auto& site = services.make<FakeSite>();
    site.email = std::string(who) + "@example.com";
    site.password = std::string("pass-") + who;
    services.env[name] = site.url();
  }
}

void sign_in(Driver& d, const char* site, const char* who) {
  d.call("sorella_sign_in", {{"site", "sorella"},
                             {"url", std::getenv(site)},
                             {"email", std::string(who) + "@example.com"},
                             {"password", std::string("pass-") + who}});
}

// What the Settings screen shows of the site, and whether the studio can
// reach it signed in: the saved address and e-mail with the keychain's
// password.
json::Value site_view(Driver& d) {
  const json::Value settings = d.ok("get_settings", json::Value::object());
  const bool signed_in = d.ok("key_statuses", json::Value::object())["sorella"].get<bool>() &&
                         !settings["sorella_email"].get<std::string>().empty();
  if (!signed_in) return {{"signed_in", false}};
  const commands::Answer genres = d.studio.call("publish_genres", {{"site", "sorella"}});
  return {{"signed_in", true},
          {"url", settings["sorella_url"]},
          {"email", settings["sorella_email"]},
          {"reached", genres.ok ? json::Value(true) : json::parse(genres.json)}};
}

}  // namespace

std::vector<Scenario> voice_rows() {
  std::vector<Scenario> rows;

  Scenario paid = voicing("voice-kiri");
  paid.shards = 4;
  rows.push_back(paid);

  // "Re-voice only that cue": a voiced film whose cue 3 was typed over since.
  Scenario one = paid;
  one.name = "voice-kiri-one";
  one.ready = [](Driver& d) {
    start_voice(d);
    edit_line(d, 3, "\u17A2\u179A\u1782\u17BB\u178E typed over");
  };
  one.edit = [](Driver& d) { return edit_line(d, 3, "\u17A2\u179A\u1782\u17BB\u178E typed once more"); };
  one.shards = 2;
  rows.push_back(one);

  // The plan (a speaker's voice and pace, a cue's take) and a cue's text, saved as one.
  rows.push_back(voice_save_row("voice-save", [](Driver& d) {
    json::Value draft = voice_view(d)["draft"];
    draft["cast"]["S2"]["voice"] = "Neary";
    draft["cast"]["S1"]["pace"] = 1.1;
    draft["fixes"]["1"] = {{"take", 1}};
    d.call("voice_save", {{"dir", d.film.string()},
                          {"draft", draft},
                          {"texts", {{"2", "\u179B\u17D2\u17A2 said otherwise"}}}});
  }));

  // "Keep as it is" after a cue's text changed on the Translate screen.
  Scenario keep = voice_save_row("voice-keep", [](Driver& d) { d.call("voice_keep", {{"dir", d.film.string()}}); });
  keep.ready = [](Driver& d) {
    start_voice(d);
    d.ok("translate_save", {{"path", (d.film / "film.km.srt").string()},
                            {"edits", json::Value::array({json::Value{{"n", 1}, {"text", "\u1790\u17D2\u1798\u17B8"},
                                                                      {"edited", true}}})}});
  };
  keep.products.push_back("film.km.wav");
  rows.push_back(keep);

  Scenario sex;
  sex.name = "voice-sex-gemini";
  sex.services = [](Services& services) {
    auto& gemini = services.make<fakes::GeminiSttService>();
    gemini.content = R"({"speakers":[{"tag":"S1","gender":"male"},{"tag":"S2","gender":"female"}]})";
    services.env[kListenerBase] = gemini.server.url("/v1beta");
    services.paid(gemini.server, [&gemini](const SeenRequest& r) -> std::optional<std::string> {
      if (r.path.find(":generateContent") == std::string::npos) return std::nullopt;
      // The clips' sound, not their addresses: an upload again gives a clip a new one.
      json::Value asked = json::parse(r.body);
      for (json::Value& part : asked["contents"][0]["parts"])
        if (part.contains("fileData")) part["fileData"]["fileUri"] = gemini.sound_of(part["fileData"]["fileUri"]);
      return json::compact(asked);
    });
  };
  sex.prepare = listened_film;
  sex.open = [](Driver& d) {
    gemini::set_base_for_tests(std::getenv(kListenerBase));
    with_key(d, keys::KeyId::Gemini);
  };
  sex.act = [](Driver& d) -> std::optional<std::string> {
    const commands::Answer answer =
        d.call("voice_guess_sex", {{"dir", d.film.string()}, {"with", "gemini"}, {"confirmedUsd", 0.01}});
    if (answer.ok) d.report()["answer"] = json::parse(answer.json);
    return std::nullopt;
  };
  rows.push_back(sex);

  // The Settings screen's save: the voice engine switched, the no-ask box
  // ticked and an own price, sent whole.
  Scenario settings;
  settings.name = "settings-save";
  settings.prepare = [](const World& w) {
    write_text(w.film / "film.json", R"({"version":1,"title":"Film","stem":"film","created_at":1})");
  };
  settings.act = [](Driver& d) -> std::optional<std::string> {
    json::Value record = d.ok("get_settings", json::Value::object());
    record["voice_engine"] = "kiri";
    record["dont_ask_under_usd"] = 1;
    record["rates"]["kiritts"] = 20;
    d.call("set_settings", {{"settings", record}});
    return std::nullopt;
  };
  settings.view = [](Driver& d) { return d.ok("get_settings", json::Value::object()); };
  rows.push_back(settings);

  // Settings written beside a key: signing in to the site under another
  // account, whose address and e-mail go to the settings and its password
  // to the keychain; and signing out.
  Scenario sign = settings;
  sign.name = "site-sign-in";
  sign.services = two_sites;
  sign.ready = [](Driver& d) { sign_in(d, kSiteA, "a"); };
  sign.act = [](Driver& d) -> std::optional<std::string> {
    sign_in(d, kSiteB, "b");
    return std::nullopt;
  };
  sign.view = site_view;
  rows.push_back(sign);

  Scenario out = sign;
  out.name = "site-sign-out";
  out.act = [](Driver& d) -> std::optional<std::string> {
    d.call("sorella_sign_out", {{"site", "sorella"}});
    return std::nullopt;
  };
  rows.push_back(out);

  return rows;
}

}  // namespace varnelle::testing::writes
