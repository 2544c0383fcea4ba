// The search's row for the full dub: chain_run takes a small film through
// transcription, translation, voice and render, with the English replay, a
// fake Gemini that translates (a paid step, so the full dub stops for its
// cost), test tones and the real ffmpeg, as the full-dub control drives it:
// started, the speakers confirmed at the check, the cost agreed, and gone on
// with after every stop. Its chain.json is what the page follows.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/chain/chain.hpp"
#include "core/engines/gemini.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "fakes/gemini_translator.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "writes/rows.hpp"
#include "support/bounds.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

namespace {

// Two speakers, a line each, in the speech engine's reply form.
const char* kReplay = R"({"language_code":"eng","words":[
{"text":"Where","type":"word","start":0.1,"end":0.3,"speaker_id":"speaker_0"},{"text":" ","type":"spacing"},
{"text":"now?","type":"word","start":0.3,"end":0.6,"speaker_id":"speaker_0"},{"text":" ","type":"spacing"},
{"text":"The","type":"word","start":0.9,"end":1.0,"speaker_id":"speaker_1"},{"text":" ","type":"spacing"},
{"text":"harbour.","type":"word","start":1.0,"end":1.4,"speaker_id":"speaker_1"}]})";

// The full dub as the page shows it now: the state of the newest
// "chain://state" event since `seen` events of this studio, else of the
// film's chain.json; null for none.
json::Value shown(const Driver& d, std::size_t seen) {
  const std::vector<std::string> events = d.studio.shell.payloads("chain://state");
  for (std::size_t i = events.size(); i > seen; --i) {
    const json::Value event = json::parse(events[i - 1]);
    if (event["dir"] == d.film.string()) return event["chain"].is_null() ? json::Value() : event["chain"]["state"];
  }
  try {
    return json::parse(read_text(chain::file_of(d.film)))["state"];
  } catch (const std::exception&) {
    return json::Value();
  }
}

// "Start the full dub" from Home, then every stop answered as the full-dub
// control answers it (the speakers confirmed, a cost agreed), until it rests
// done, failed or paused. A stop the page shows with no way on is noted.
std::optional<std::string> full_dub(Driver& d) {
  json::Value answer = nullptr;
  for (int answers = 0; answers < 4; ++answers) {
    const std::size_t seen = d.studio.shell.payloads("chain://state").size();
    if (!d.call("chain_run", {{"dir", d.film.string()}, {"answer", answer}}).ok) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + hang_bound();
    while (d.studio.chains.contains(d.film)) {
      if (std::chrono::steady_clock::now() > until) {
        d.report()["stuck"] = "full dub";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const json::Value state = shown(d, seen);
    const std::string name = state.is_object() ? state.value("state", "") : "";
    if (name == "check_speakers" && answer.is_null()) {
      answer = {{"answer", "speakers_checked"}};
    } else if (name == "confirm_cost") {
      answer = {{"answer", "confirm"}, {"step", state["step"]}, {"usd", state["cost"]["usd"]}};
    } else {
      if (name == "failed") d.note("full dub", state.value("error", ""));
      else if (name != "done") d.note("full dub", "(the full dub shows " + state.dump() + " and nothing runs)");
      return std::nullopt;
    }
  }
  d.note("full dub", "(the full dub asks the same again and again)");
  return std::nullopt;
}

// The full dub as the page follows it, by the names of a job's states.
std::string dub_state(const fs::path& film) {
  const std::optional<chain::Chain> saved = chain::load(film);
  if (!saved) return "none";
  if (std::holds_alternative<chain::Done>(saved->state)) return "done";
  if (std::holds_alternative<chain::Failed>(saved->state)) return "failed";
  return "paused";  // running (a sweep pauses it), paused, or a stop the page answers
}

}  // namespace

std::vector<Scenario> dub_rows() {
  Scenario s;
  s.name = "full-dub";
  s.services = [](Services& services) {
    const fs::path reply = temp_dir("dub-replies") / "replay.json";
    std::ofstream(reply) << kReplay;
    services.env["VARNELLE_TRANSCRIBE_FIXTURE"] = reply.string();
    services.env["VARNELLE_VOICE_FIXTURE"] = "1";
    auto& gemini = services.make<fakes::GeminiTranslator>();
    gemini.answer([](std::uint32_t n, int) { return n == 1 ? "ទៅណាឥឡូវ?" : "កំពង់ផែ។"; });
    services.env[kGeminiBase] = gemini.base();
    services.paid(gemini.server(), [](const SeenRequest& r) -> std::optional<std::string> {
      if (r.method != "POST") return std::nullopt;
      return r.body;
    });
  };
  s.prepare = [](const World& w) {
    tone_film(w, 1.5);
    Settings settings = Settings::load(w.config);
    settings.translate_engine = "gemini";
    settings.gemini_model = "g-model";
    settings.save(w.config);
  };
  s.open = [](Driver& d) {
    gemini::set_base_for_tests(std::getenv(kGeminiBase));
    d.studio.keys.set(keys::KeyId::Gemini, "k-test");
    keys::remember(keys::KeyId::Gemini, "k-test");
  };
  s.act = full_dub;
  s.state = dub_state;
  s.discard = [](Driver& d) { d.call("chain_run", {{"dir", d.film.string()}, {"answer", {{"answer", "stop"}}}}); };
  s.edit = edit_transcript;  // "Check the speakers"
  s.products = {"film.en.srt", "film.km.srt", "film.km.wav", "film.km.mp4"};
  s.varying = {"took_s"};  // how long the render took, which a loaded machine stretches
  // What is the full dub's own: its state and each step's output landing;
  // after a crash also the first and last record of each step's job, where
  // one step hands over to the next. The writes inside a step are searched
  // by its own rows, and a full disk anywhere in a step fails it alike.
  s.focus = [products = s.products](const json::Value& writes, std::size_t i, Mode mode) {
    const std::string file = writes[i]["file"];
    if (file == ".work/chain.json") return true;
    if (std::find(products.begin(), products.end(), file) != products.end()) return true;
    if (mode != Mode::Crash || !file.starts_with(".work/jobs/")) return false;
    const auto same = [&](const json::Value& w) { return w["file"] == file; };
    return std::none_of(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(i), same) ||
           std::none_of(writes.begin() + static_cast<std::ptrdiff_t>(i) + 1, writes.end(), same);
  };
  s.shards = 6;
  return {s};
}

}  // namespace varnelle::testing::writes
