// Seeded random sequences of a user's steps on 4 Voice, against a stand-in
// for Kiri TTS: voicing with the draft on screen or a changed one (a
// speaker's voice or pace, the speed-up allowed), a line edited on Voice or
// on Translate, pauses after a cue or while a line is asked, a service that
// refuses the key, Resume, Try again, Start over, and quits.
// After every step: no line is asked of the service twice (nothing removes a
// finished clip), the Khmer file keeps every edit, a run that finished laid
// the track a clean run of its draft over the Khmer file as it is lays, a
// paused or failed run is still there to resume, and nothing is held in
// memory; at the end every unfinished run resumes to "Finished".
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/digest.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/run.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/srt.hpp"
#include "core/speech/track.hpp"
#include "core/voice/job.hpp"
#include "core/voice/start.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/voice_service.hpp"
#include "sequences/life.hpp"
#include "sequences/model.hpp"
#include "sequences/search.hpp"
#include "sequences/text_services.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::sequences::voice_test {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kCues = 6;

std::string cues_srt(const std::map<std::uint32_t, std::string>& km) {
  std::vector<srt::Cue> cues;
  for (std::uint32_t n = 1; n <= kCues; ++n)
    cues.push_back({n, n * 2000, n * 2000 + 1500, static_cast<std::uint8_t>(1 + n % 2), km.at(n)});
  return srt::write(cues);
}

// A stand-in for Kiri TTS: every line is answered with half a second of a
// tone of its own, and recorded by what was asked.
class KiriStandIn {
 public:
  explicit KiriStandIn(Ledger& ledger) : ledger_(ledger) {
    server_.routes().Post("/audio/speech", [this](const httplib::Request& req, httplib::Response& res) {
      const json::Value asked = json::parse(req.body);
      const std::string request = "Kiri line \"" + asked["input"].get<std::string>() + "\" in " +
                                  asked["voice"].get<std::string>() +
                                  (asked.contains("speed") ? " at " + asked["speed"].dump() : "");
      if (gate.pass() != Gate::Next::Answer) {
        ledger_.record({request, false, "refused"});
        res.status = 401;
        res.set_content(R"({"detail":"bad key"})", "application/json");
        return;
      }
      ledger_.record({request, true, "clip"});
      res.set_content(tone(req.body), "audio/wav");
    });
    server_.start();
    url_.emplace("VARNELLE_KIRI_URL", server_.url());
  }
  ~KiriStandIn() { gate.release(); }

  // Half a second at 48 kHz of a tone whose pitch the request sets.
  static std::string tone(const std::string& asked) {
    const double hz = 200 + static_cast<double>(std::stoul(digest::sha256_hex(asked).substr(0, 4), nullptr, 16) % 400);
    const std::size_t samples = 24000;
    const auto head = wav::header(samples);
    std::string bytes(head.begin(), head.end());
    for (std::size_t i = 0; i < samples; ++i) {
      const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
      bytes += static_cast<char>(s & 0xFF);
      bytes += static_cast<char>((s >> 8) & 0xFF);
    }
    return bytes;
  }

  Gate gate;

 private:
  Ledger& ledger_;
  std::optional<fakes::ScopedEnv> url_;
  testing::FakeServer server_;
};

std::string words_of(const json::Value& settings) {
  std::string out;
  for (const auto& [who, entry] : settings["cast"].items())
    out += (out.empty() ? "" : ", ") + who + " " + entry["voice"].get<std::string>() +
           (entry["pace"].get<double>() != 1.0 ? " at pace " + entry["pace"].dump() : "");
  return out + ", speed-up up to " + settings["max_speed"].dump();
}

struct Shared {
  Ledger ledger;
  KiriStandIn kiri{ledger};
  std::map<std::string, std::string> clean;  // draft and Khmer file → the track and its timing file

  // The track a clean run of `settings` (a voice job's) lays over `km_srt`,
  // with its timing file; asked of the stand-in without counting.
  const std::string& clean_run(const json::Value& settings, const std::string& km_srt) {
    const std::string key = settings["cast"].dump() + settings["max_speed"].dump() + km_srt;
    if (const auto found = clean.find(key); found != clean.end()) return found->second;
    const fs::path dir = testing::temp_dir("clean");
    const fs::path srt = dir / "film.km.srt";
    testing::write_text(srt, km_srt);
    voice::Settings made = json::read<voice::Settings>(json::compact(settings));
    made.out = track::out_path(srt);
    const voice::Settings run = voice::settings(srt, made.draft, made.engine, made.duration_ms);
    ledger.quiet(true);
    std::stop_source never;
    const jobs::Job job =
        jobs::run(voice::job(srt, run), jobs::PauseSignal(never.get_token()), [](const jobs::Job&) {});
    ledger.quiet(false);
    EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
    return clean[key] = testing::read_text(run.out) + testing::read_text(track::beside(run.out, "voice-timing.json"));
  }
};

Shared& shared() {
  static Shared* one = new Shared;
  return *one;
}

class Sequence {
 public:
  Sequence(Rng& rng, Trace& trace)
      : rng_(rng), trace_(trace), s_(shared()), library_(testing::temp_dir("library")), dir_(library_ / "Film"),
        srt_(dir_ / "film.km.srt"), life_(library_, settings()) {
    fs::create_directories(dir_);
    manifest::Film film{dir_, {}};
    film.manifest.title = "Film";
    film.manifest.stem = "film";
    film.save();
    for (std::uint32_t n = 1; n <= kCues; ++n) km_[n] = khmer_of("line " + std::to_string(n));
    testing::write_text(srt_, cues_srt(km_));
    s_.ledger.take();
    life_.keys().set(keys::KeyId::Kiri, "k-key");
    const json::Value view = life_.ok("voice_open", {{"dir", dir_.string()}});
    draft_ = view["draft"];
    for (const json::Value& voice : view["voices"]) voices_.push_back(voice["id"]);
  }

  void play() {
    const std::size_t steps = 3 + rng_.below(5);
    for (std::size_t i = 0; i < steps; ++i) step();
    unfinished_.resume_each(life_, trace_, words_of, [this](const std::string& id) { run(id, {Until::End}); });
  }

 private:
  static Settings settings() {
    Settings s = Settings::defaults();
    s.voice_engine = "kiri";
    return s;
  }

  void step() {
    const bool unfinished = !unfinished_.runs().empty();
    switch (rng_.weighted({6, 3, 3, 2, unfinished ? 5u : 0u, unfinished ? 1u : 0u, 1})) {
      case 0:
        start();
        break;
      case 1:
        change_draft();
        break;
      case 2:
        edit("Voice");
        break;
      case 3:
        edit("Translate");
        break;
      case 4:
        resume();
        break;
      case 5: {
        const auto [id, job] = unfinished_.in_order(words_of).front();
        trace_.step("Start over (discard the " + job["state"].get<std::string>() + " run)");
        life_.ok("discard_job", {{"dir", dir_.string()}, {"id", id}});
        after_step({id});
        break;
      }
      default:
        trace_.step("Quit the studio and start it again");
        life_.restart();
        after_step({});
    }
  }

  Stop draw_stop() {
    switch (rng_.weighted({5, 3, 2, 1, 1, 2})) {
      case 0: return {Until::End};
      case 1: return {Until::AfterPart, 1 + static_cast<int>(rng_.below(kCues))};
      case 2: return {Until::InCall};
      case 3: return {Until::Refused};
      case 4: return {Until::QuitInCall};
      default: {
        const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
        const std::string screen = rng_.chance(1, 2) ? "Translate" : "Voice";
        return change_in_call("editing cue " + std::to_string(n) + " on " + screen,
                              [this, n, screen] { write_line(screen, n); });
      }
    }
  }

  Services services() { return Services{{&s_.kiri.gate}}; }

  void start() {
    const Stop stop = draw_stop();
    trace_.step("Voice (" + words_of(draft_) + "), " + stop.words());
    arm(life_, services(), stop);
    const json::Value job = life_.ok("start_voice", {{"req", {{"dir", dir_.string()}, {"draft", draft_}, {"confirmed_usd", 0.01}}}});
    run(job["id"], stop);
  }

  void resume() {
    const auto [id, job] = unfinished_.in_order(words_of).front();
    const Stop stop = draw_stop();
    trace_.step(std::string(job["state"] == "failed" ? "Try again" : "Resume") + " (" + words_of(job["settings"]) +
                "), " + stop.words());
    arm(life_, services(), stop);
    const std::string took = id;
    life_.ok("resume_job", {{"dir", dir_.string()}, {"id", took}});
    run(took, stop);
  }

  void run(const std::string& id, const Stop& stop) {
    drive(life_, services(), id, stop, trace_);
    const jobs::Job job = jobs::Job::load(jobs::Job::path(dir_, id));
    trace_.note(std::string(jobs::state_name(job.state)) + " after " + std::to_string(job.parts_done) + " of " +
                std::to_string(job.parts_total) + (job.error ? ": " + *job.error : ""));
    if (job.state == jobs::JobState::Done) check_made(job);
    after_step({id});
  }

  void change_draft() {
    const std::string who = rng_.chance(1, 2) ? "S1" : "S2";
    switch (rng_.below(3)) {
      case 0:
        draft_["cast"][who]["voice"] = rng_.pick(voices_);
        break;
      case 1: {
        static const std::vector<double> paces = {0.9, 1.0, 1.1};
        draft_["cast"][who]["pace"] = rng_.pick(paces);
        break;
      }
      default:
        draft_["max_speed"] = draft_["max_speed"].get<double>() < 1.2 ? 1.3 : 1.15;
    }
    trace_.step("Choose " + words_of(draft_));
    life_.ok("voice_save", {{"dir", dir_.string()}, {"draft", draft_}, {"texts", json::Value::object()}});
    after_step({});
  }

  void edit(const std::string& screen) {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
    trace_.step("Edit cue " + std::to_string(n) + " on " + screen);
    write_line(screen, n);
    after_step({});
  }

  // Types a new line for cue `n` on `screen`, as its editor saves it.
  void write_line(const std::string& screen, std::uint32_t n) {
    const std::string text = khmer_of("edit " + std::to_string(trace_.steps().size()) + " " + std::to_string(n) +
                                      " " + std::to_string(trace_.seed()));
    if (screen == "Voice")
      life_.ok("voice_save", {{"dir", dir_.string()}, {"draft", draft_}, {"texts", {{std::to_string(n), text}}}});
    else
      life_.ok("translate_save",
               {{"path", srt_.string()}, {"edits", json::Value::array({{{"n", n}, {"text", text}, {"edited", true}}})}});
    km_[n] = text;
  }

  // A finished run laid the track a clean run of its draft over the Khmer
  // file as it is lays, and recorded it as made from that file; or, the file
  // edited while it ran, recorded it as made from the file as it read it,
  // so the track shows out of date.
  void check_made(const jobs::Job& job) {
    const fs::path out = track::out_path(srt_);
    const std::string km_srt = testing::read_text(srt_);
    {
      const manifest::Film film = manifest::Film::open(dir_);
      const auto record = film.manifest.files.find("film.km.wav");
      const auto input = record == film.manifest.files.end() ? nullptr : &record->second.inputs;
      if (input && input->count("film.km.srt") && input->at("film.km.srt") != manifest::hash_file(srt_)) return;
    }
    check(testing::read_text(out) + testing::read_text(track::beside(out, "voice-timing.json")) ==
              s_.clean_run(job.settings, km_srt),
          "a finished track is not what a clean run of its draft over the Khmer file makes", words_of(job.settings));
    const manifest::Film film = manifest::Film::open(dir_);
    const auto record = film.manifest.files.find("film.km.wav");
    check(record != film.manifest.files.end() &&
              record->second.inputs == std::map<std::string, std::string>{{"film.km.srt", manifest::hash_file(srt_)}},
          "a finished track is not recorded as made from the Khmer file as it is");
  }

  void after_step(const std::set<std::string>& took) {
    kept_.take(s_.ledger.take(), "clips", trace_);
    std::map<std::uint32_t, std::string> file;
    for (srt::Cue& cue : srt::parse(testing::read_text(srt_))) file[cue.n] = std::move(cue.text);
    check(file == km_, "an edit is not kept", testing::read_text(srt_));
    unfinished_.check(life_, took, trace_, words_of);
  }

  Rng& rng_;
  Trace& trace_;
  Shared& s_;
  fs::path library_, dir_, srt_;
  Life life_;
  json::Value draft_;
  std::vector<std::string> voices_;
  std::map<std::uint32_t, std::string> km_;
  KeptAnswers kept_;
  // The Khmer file's hash is the input's, not what the user asked for.
  UnfinishedRuns unfinished_{[](json::Value settings) {
    settings.erase("srt_hash");
    return settings;
  }};
};

const Kind kVoice{"voice", 3000, 120, 3, [](Rng& rng, Trace& trace) { Sequence(rng, trace).play(); }};

class VoiceSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VoiceSequences, NeverPayTwiceForALineAndLayTheLinesAsTheyAre) { search(kVoice, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shards, VoiceSequences, ::testing::Range<std::size_t>(0, kVoice.shards));

}  // namespace
}  // namespace varnelle::sequences::voice_test
