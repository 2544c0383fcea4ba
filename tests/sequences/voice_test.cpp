// Seeded random sequences of a user's steps on 4 Voice, against a stand-in
// for Kiri TTS: voicing with the draft on screen or a changed one (a
// speaker's voice or pace, the speed-up allowed), a line edited on Voice or
// on Translate, pauses after a cue or while a line is asked (the service
// then speaks it, refuses it, or speaks it and loses its answer), a service
// that refuses the key, one that speaks a line and loses its answer as a
// network does (a gateway's page in its place, the connection closed before
// a byte, the answer cut midway, or a stall, past its limit or paused by the
// user), Resume, Try again, Start over, and quits.
// After every step: no line is asked of the service twice (nothing removes a
// finished clip), nor a line whose answer was lost before the user is told
// so; a run that lost a line's answer tells it at once, and a run tells lost
// only lines whose answers were lost and untold; the Khmer file keeps every
// edit, a run that finished laid the track a clean run of its draft over the
// Khmer file as it is lays, a paused or failed run is still there to resume,
// and nothing is held in memory; at the end every unfinished run resumes to
// "Finished", through a Try again where the resume told a loss.
#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <optional>

#include "base/digest.hpp"
#include "core/engines/billed.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/lasting.hpp"
#include "core/jobs/run.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/srt.hpp"
#include "core/paid.hpp"
#include "core/speech/track.hpp"
#include "core/voice/draft.hpp"
#include "core/voice/job.hpp"
#include "core/voice/start.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/voice_service.hpp"
#include "sequences/life.hpp"
#include "sequences/losses.hpp"
#include "sequences/model.hpp"
#include "sequences/search.hpp"
#include "sequences/text_services.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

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

// A stand-in for Kiri TTS: every line is answered with a tone of its own,
// and recorded by what was asked.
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
      ledger_.record(losses.carried_out(request, "clip"));
      res.set_content(tone(req.body), "audio/wav");
    });
    server_.start();
    url_.emplace("VARNELLE_KIRI_URL", server_.url());
  }
  ~KiriStandIn() { gate.release(); }

  // A tone at 48 kHz whose pitch and length the request sets: half a second,
  // or now and then longer than its cue, to be sped up.
  static std::string tone(const std::string& asked) {
    const unsigned long drawn = std::stoul(digest::sha256_hex(asked).substr(0, 6), nullptr, 16);
    const double hz = 200 + static_cast<double>(drawn % 400);
    const std::size_t samples = (drawn >> 12) % 3 == 0 ? 81600 : 24000;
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
  Losses losses{server_, "POST", "/audio/speech"};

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
  for (const auto& [n, fix] : settings["fixes"].items())
    if (fix.contains("max_speed") && !fix["max_speed"].is_null()) out += ", cue " + n + " up to " + fix["max_speed"].dump();
  return out + ", speed-up up to " + settings["max_speed"].dump() +
         (settings["per_speaker"] == true ? ", a track per speaker" : "");
}

// What a voice run lays beside the Khmer file `srt`: the track, its timing
// file and, when asked, a track per speaker.
std::string laid(const fs::path& srt, bool per_speaker) {
  const fs::path out = track::out_path(srt);
  std::string all = testing::read_text(out) + testing::read_text(track::beside(out, "voice-timing.json"));
  if (per_speaker)
    for (const char* who : {"S1.wav", "S2.wav"}) all += testing::read_text(track::beside(out, who));
  return all;
}

struct Shared {
  Ledger ledger;
  KiriStandIn kiri{ledger};
  std::map<std::string, std::string> clean;  // draft and Khmer file → the track and its timing file

  // The track a clean run of `settings` (a voice job's) lays over `km_srt`,
  // with its timing file; asked of the stand-in without counting.
  const std::string& clean_run(const json::Value& settings, const std::string& km_srt) {
    const std::string key = settings["cast"].dump() + settings["max_speed"].dump() + settings["fixes"].dump() +
                            settings["per_speaker"].dump() + km_srt;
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
    return clean[key] = laid(srt, run.draft.per_speaker);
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
    unfinished_.resume_each(life_, trace_, words_of, [this](const std::string& id) {
      to_end_or_try_again(life_, trace_, dir_, id, words_of, [&] { run(id, {Until::End}); });
    });
  }

 private:
  static Settings settings() {
    Settings s = Settings::defaults();
    s.voice_engine = "kiri";
    return s;
  }

  void step() {
    const bool unfinished = !unfinished_.runs().empty();
    const std::vector<std::uint32_t> back = cues_with_earlier_lines();
    switch (rng_.weighted(
        {6, 3, 3, 2, unfinished ? 5u : 0u, unfinished ? 1u : 0u, 1, 2, 1, 2, back.empty() ? 0u : 3u, 2})) {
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
      case 6:
        trace_.step("Quit the studio and start it again");
        life_.restart();
        after_step({});
        break;
      case 7:
        retry(1 + static_cast<std::uint32_t>(rng_.below(kCues)));
        break;
      case 8:
        trace_.step("Keep the track as it is after the edits");
        life_.ok("voice_keep", {{"dir", dir_.string()}});
        after_step({});
        break;
      case 9:
        edit_with_plan();
        break;
      case 10:
        put_back(back);
        break;
      default:
        overlapping_runs();
    }
  }

  // A new take of a line is spoken anew: the same words asked again, rightly.
  void retry(std::uint32_t n) {
    const std::string key = std::to_string(n);
    json::Value& fix = draft_["fixes"][key];
    if (!fix.is_object()) fix = {{"max_speed", nullptr}, {"rule", nullptr}, {"take", 0}};
    fix["take"] = fix["take"].get<int>() + 1;
    kept_.forget("clips", asked_of(n));
    trace_.step("Retry cue " + key + " (take " + fix["take"].dump() + ")");
    start();
  }

  // A voicing paused after some cues; one of its cues voiced again alone;
  // then a voicing whose lines are partly those the paused run voiced: one
  // speaker's voice or a line changed ("Re-voice only those cues").
  void overlapping_runs() {
    start(rng_.chance(3, 4) ? Stop{Until::AfterPart, 1 + static_cast<int>(rng_.below(kCues - 1))} : draw_stop());
    retry(1 + static_cast<std::uint32_t>(rng_.below(kCues)));
    if (rng_.chance(1, 2)) {
      const std::string who = rng_.chance(1, 2) ? "S1" : "S2";
      draft_["cast"][who]["voice"] = rng_.pick(voices_);
      trace_.step("Choose " + words_of(draft_));
      life_.ok("voice_save", {{"dir", dir_.string()}, {"draft", draft_}, {"texts", json::Value::object()}});
      after_step({});
    } else {
      edit(rng_.chance(1, 2) ? "Voice" : "Translate");
    }
    start();
  }

  // What the stand-in records cue `n`'s line as, with the draft on screen.
  std::string asked_of(std::uint32_t n) const {
    const json::Value& cast = draft_["cast"]["S" + std::to_string(1 + n % 2)];
    const double pace = cast["pace"];
    return "Kiri line \"" + km_.at(n) + "\" in " + cast["voice"].get<std::string>() +
           (std::fabs(pace - 1.0) > 0.004 ? " at " + json::Value(std::round(pace * 100) / 100).dump() : "");
  }

  Stop draw_stop() {
    lost_as_.reset();
    after_pause_ = AfterPause::Answer;
    switch (rng_.weighted({5, 3, 2, 1, 1, 2, 2})) {
      case 0: return {Until::End};
      case 1: return {Until::AfterPart, 1 + static_cast<int>(rng_.below(kCues))};
      case 2:
        // The service then speaks the line, refuses it, or speaks it and loses its answer.
        after_pause_ = static_cast<AfterPause>(rng_.below(3));
        if (after_pause_ == AfterPause::Lose) lost_as_ = testing::kFates[rng_.below(std::size(testing::kFates))];
        return {Until::InCall};
      case 3: return {Until::Refused};
      case 4: return {Until::QuitInCall};
      case 5:
        // A stall ends at the billed call's limit, or the user sees the line hang and pauses.
        lost_as_ = testing::kFates[rng_.below(std::size(testing::kFates))];
        return {*lost_as_ == testing::Fate::Stall && rng_.chance(1, 2) ? Until::Working : Until::Lost};
      default: {
        const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
        const std::string screen = rng_.chance(1, 2) ? "Translate" : "Voice";
        return change_in_call("editing cue " + std::to_string(n) + " on " + screen,
                              [this, n, screen] { write_line(screen, n); });
      }
    }
  }

  Services services() {
    // A line asked when the run pauses or the studio quits goes on to the
    // service's answer, which the studio keeps; or the service refuses it.
    Services services{{&s_.kiri.gate}, after_pause_ != AfterPause::Refuse};
    // Only a stall keeps a line "at work": the run is paused once it is met.
    services.working = [this](bool on) {
      if (on && lost_as_) s_.kiri.losses.lose_next(*lost_as_);
    };
    services.at_work = [this] { return s_.kiri.losses.met(); };
    return services;
  }

  // The stop in words, a lost answer's way of being lost with it.
  std::string stop_words(const Stop& stop) const {
    if (stop.until == Until::InCall && after_pause_ == AfterPause::Refuse)
      return stop.words() + ", which the service then refuses (the key)";
    if (!lost_as_) return stop.words();
    if (stop.until == Until::InCall)
      return stop.words() + ", whose answer the service then loses (" + testing::fate_name(*lost_as_) + ")";
    return std::string("the service speaking its next line and its answer lost (") + testing::fate_name(*lost_as_) +
           (stop.until == Until::Working ? "), pausing while it hangs" : ")");
  }

  // Sets the services up for `stop`, before the command that starts or resumes a run.
  void arm_for(const Stop& stop) {
    arm(life_, services(), stop);
    if (!lost_as_) return;
    if (stop.until != Until::Working) s_.kiri.losses.lose_next(*lost_as_);
    // A stall ends at the billed call's limit, made short here.
    if (*lost_as_ == testing::Fate::Stall)
      engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(300)});
  }

  void start(std::optional<Stop> drawn = std::nullopt) {
    const Stop stop = drawn ? *drawn : draw_stop();
    trace_.step("Voice (" + words_of(draft_) + "), " + stop_words(stop));
    arm_for(stop);
    const json::Value job = life_.ok("start_voice", {{"req", {{"dir", dir_.string()}, {"draft", draft_}, {"confirmed_usd", 0.01}}}});
    run(job["id"], stop);
  }

  void resume() {
    const auto [id, job] = unfinished_.in_order(words_of).front();
    const Stop stop = draw_stop();
    trace_.step(std::string(job["state"] == "failed" ? "Try again" : "Resume") + " (" + words_of(job["settings"]) +
                "), " + stop_words(stop));
    arm_for(stop);
    const std::string took = id;
    life_.ok("resume_job", {{"dir", dir_.string()}, {"id", took}});
    run(took, stop);
  }

  void run(const std::string& id, const Stop& stop) {
    drive(life_, services(), id, stop, trace_);
    // A line asked before the stop goes on to its end; so does a stall
    // paused while it hangs, at its limit: their answers are kept, refused
    // or lost by now.
    check(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + testing::hang_bound()),
          "a line's billed call does not end", id);
    lost_in_run_ = stop.until == Until::Lost && s_.kiri.losses.met();
    s_.kiri.losses.answer_all();
    if (lost_as_ == testing::Fate::Stall) engines::set_billed_limits_for_tests(std::nullopt);
    lost_as_.reset();
    after_pause_ = AfterPause::Answer;
    const jobs::Job job = jobs::Job::load(jobs::Job::path(dir_, id));
    trace_.note(ended_words(job) + (job.problems ? ", " + std::to_string(job.problems) + " problems" : ""));
    check(job.problems == 0, "a run counts problems though no line failed", ended_words(job));
    if (job.state == jobs::JobState::Done && job.problems == 0) check_made(job);
    after_step({id}, &job);
  }

  // How a loss of cue `n`'s clip is named.
  static std::string clip_of(std::uint32_t n) { return "the voice clip of cue " + std::to_string(n) + " of film.km.srt"; }

  // The cue whose line `request` asked for: each line ever typed is a cue's own.
  std::optional<std::uint32_t> cue_of(const std::string& request) const {
    const auto asks = [&](const std::string& text) { return request.starts_with("Kiri line \"" + text + "\" in "); };
    for (const auto& [n, text] : km_)
      if (asks(text)) return n;
    for (const auto& [n, texts] : said_)
      if (std::any_of(texts.begin(), texts.end(), asks)) return n;
    return std::nullopt;
  }

  // The take of cue `n` that a run of `settings` asks for.
  static int take_of(const json::Value& settings, std::uint32_t n) {
    const std::string key = std::to_string(n);
    return settings["fixes"].contains(key) ? settings["fixes"][key].value("take", 0) : 0;
  }

  // What the step's run asked the service (`ran`: the job it ran, as it
  // ended) against what it told the user: no line whose answer was lost and
  // untold is asked again; a run that lost a line's answer tells it at once;
  // and a run tells lost only lines whose answers were lost and untold,
  // which it then settles.
  void billed_and_told(const std::vector<Asked>& asked, const jobs::Job* ran) {
    for (const Asked& a : asked) {
      const std::optional<std::uint32_t> n = cue_of(a.request);
      const Lost line{a.request, ran && n ? take_of(ran->settings, *n) : 0};
      check(!unknown_.count(line), "a paid answer that was lost is billed again before the user is told it is lost",
            a.request + " (" + a.how + ")");
      // An answer of the service's own (its clip, or its refusal) settles the line.
      if (a.how.starts_with("lost") && n)
        unknown_[line] = *n;
      else
        unknown_.erase(line);
    }
    if (!ran) return;
    if (std::exchange(lost_in_run_, false))
      check(tells_lost(*ran), "a paid answer lost in a run is not told lost at once", ended_words(*ran));
    if (!tells_lost(*ran)) return;
    std::size_t told = 0;
    for (auto it = unknown_.begin(); it != unknown_.end();)
      if (paid::tells_lost(*ran->error, clip_of(it->second)) && it->first.take == take_of(ran->settings, it->second)) {
        it = unknown_.erase(it);
        ++told;
      } else {
        ++it;
      }
    check(told > 0, "a run tells a paid answer lost that the service never lost", ended_words(*ran));
  }

  void change_draft() {
    const std::string who = rng_.chance(1, 2) ? "S1" : "S2";
    switch (rng_.below(5)) {
      case 0:
        draft_["cast"][who]["voice"] = rng_.pick(voices_);
        break;
      case 1: {
        static const std::vector<double> paces = {0.9, 1.0, 1.1};
        draft_["cast"][who]["pace"] = rng_.pick(paces);
        break;
      }
      case 2:
        draft_["max_speed"] = draft_["max_speed"].get<double>() < 1.2 ? 1.3 : 1.15;
        break;
      case 3: {
        const std::uint32_t cue = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
        const std::string n = std::to_string(cue);
        if (draft_["fixes"].contains(n)) {
          // Back to the first take of the line, which may never have been
          // spoken: the service hears the same words, and is asked rightly.
          if (draft_["fixes"][n].value("take", 0) > 0) kept_.forget("clips", asked_of(cue));
          draft_["fixes"].erase(n);
        } else
          draft_["fixes"][n] = {{"max_speed", 1.5}, {"rule", nullptr}, {"take", 0}};
        break;
      }
      default:
        draft_["per_speaker"] = draft_["per_speaker"] != true;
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
    check(laid(srt_, job.settings["per_speaker"] == true) == s_.clean_run(job.settings, km_srt),
          "a finished track is not what a clean run of its draft over the Khmer file makes", words_of(job.settings));
    const manifest::Film film = manifest::Film::open(dir_);
    const auto record = film.manifest.files.find("film.km.wav");
    check(record != film.manifest.files.end() &&
              record->second.inputs == std::map<std::string, std::string>{{"film.km.srt", manifest::hash_file(srt_)}},
          "a finished track is not recorded as made from the Khmer file as it is");
  }

  void after_step(const std::set<std::string>& took, const jobs::Job* ran = nullptr) {
    const std::vector<Asked> asked = s_.ledger.take();
    kept_.take(asked, "clips");
    billed_and_told(asked, ran);
    std::map<std::uint32_t, std::string> file;
    for (srt::Cue& cue : srt::parse(testing::read_text(srt_))) file[cue.n] = std::move(cue.text);
    check(file == km_, "an edit is not kept", testing::read_text(srt_));
    check_plan();
    for (const auto& [n, text] : km_)
      if (said_[n].empty() || said_[n].back() != text) {
        if (!said_[n].empty()) last_changed_ = n;
        said_[n].push_back(text);
      }
    unfinished_.check(life_, took, words_of);
  }

  // ---- a plan saved with a typed line, and a line put back -------------------

  // Voice's "Speed up to", moved on screen: saved with the next save.
  void move_speed() { draft_["max_speed"] = draft_["max_speed"].get<double>() < 1.2 ? 1.3 : 1.15; }

  void edit_with_plan() {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
    move_speed();
    trace_.step("Edit cue " + std::to_string(n) + " on Voice and choose " + words_of(draft_) + ", in one save");
    write_line("Voice", n);
    after_step({});
  }

  std::vector<std::uint32_t> cues_with_earlier_lines() const {
    std::vector<std::uint32_t> out;
    for (const auto& [n, texts] : said_)
      if (std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text != km_.at(n); }))
        out.push_back(n);
    return out;
  }

  // Puts a cue's line back to a text it held before, on Voice (the plan
  // changed in the same save, or not) or on Translate: often the line it
  // held just before, so that the whole file holds earlier bytes again.
  void put_back(const std::vector<std::uint32_t>& cues) {
    const bool last = std::find(cues.begin(), cues.end(), last_changed_) != cues.end() && rng_.chance(2, 3);
    const std::uint32_t n = last ? last_changed_ : rng_.pick(cues);
    std::vector<std::string> earlier;
    for (const std::string& text : said_[n])
      if (text != km_.at(n)) earlier.push_back(text);
    const std::string text = rng_.chance(2, 3) ? earlier.back() : rng_.pick(earlier);
    const std::string key = std::to_string(n);
    const std::size_t how = rng_.weighted({1, 1, 2});
    if (how == 0) move_speed();
    trace_.step("Put cue " + key + " back to an earlier line on " +
                (how == 2 ? "Translate" : how == 0 ? "Voice and choose " + words_of(draft_) + ", in one save" : "Voice"));
    if (how == 2) {
      const json::Value edit = {{"n", n}, {"text", text}, {"edited", true}};
      life_.ok("translate_save", {{"path", srt_.string()}, {"edits", json::Value::array({edit})}});
    } else {
      life_.ok("voice_save", {{"dir", dir_.string()}, {"draft", draft_}, {"texts", {{key, text}}}});
    }
    km_[n] = text;
    after_step({});
  }

  // Voice opens on the plan as last saved, whatever became of the lines since.
  void check_plan() {
    const json::Value view = life_.ok("voice_open", {{"dir", dir_.string()}});
    check(json::read<voice::Draft>(json::compact(view["draft"])) == json::read<voice::Draft>(json::compact(draft_)),
          "Voice does not open on the plan as last saved",
          "shows " + words_of(view["draft"]) + " where " + words_of(draft_));
  }

  Rng& rng_;
  Trace& trace_;
  Shared& s_;
  fs::path library_, dir_, srt_;
  Life life_;
  json::Value draft_;
  std::vector<std::string> voices_;
  std::map<std::uint32_t, std::string> km_;
  std::map<std::uint32_t, std::vector<std::string>> said_;  // every line each cue has held, in turn
  std::uint32_t last_changed_ = 0;                           // the cue whose line changed last
  KeptAnswers kept_;
  std::optional<testing::Fate> lost_as_;  // how this step's next line's answer is lost, if it is
  // What the service does with a line asked when the run paused.
  enum class AfterPause { Answer, Refuse, Lose };
  AfterPause after_pause_ = AfterPause::Answer;
  bool lost_in_run_ = false;  // this step's run itself met a line's answer lost
  // A line asked of the service: what it asked, and the take of its cue.
  struct Lost {
    std::string request;
    int take = 0;
    auto operator<=>(const Lost&) const = default;
  };
  std::map<Lost, std::uint32_t> unknown_;  // the lines whose answers were lost and untold, with their cues
  // The Khmer file's hash is the input's, not what the user asked for.
  UnfinishedRuns unfinished_{[](json::Value settings) {
                                settings.erase("srt_hash");
                                return settings;
                              },
                              [](const json::Value&, const json::Value&) -> std::string {
                                return "a voicing with another draft takes over an unfinished one's record";
                              }};
};

const Kind kVoice{"voice", 3000, 75, 24, [](Rng& rng, Trace& trace) { Sequence(rng, trace).play(); }};

class VoiceSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VoiceSequences, NeverPayTwiceForALineAndLayTheLinesAsTheyAre) { search(kVoice, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shards, VoiceSequences, ::testing::Range<std::size_t>(0, kVoice.shards));

}  // namespace
}  // namespace varnelle::sequences::voice_test
