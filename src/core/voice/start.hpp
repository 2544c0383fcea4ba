// What the Voice screen's commands do: choose the engine, find the film's
// Khmer subtitle file, build the screen's view, save drafts and edited
// texts, keep a track, price a run, and start one behind its rules (the
// engine's key, then the cost gate, for the paid engines while cues are
// left to voice).
// Blocking file and keychain work; settings, films and drafts are read
// afresh on every call. Nothing is locked here: drafts go through the
// atomic writer and a start through jobs::start.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/settings.hpp"
#include "core/voice/choice.hpp"
#include "core/voice/draft.hpp"
#include "core/voice/job.hpp"
#include "core/voice/view.hpp"

namespace varnelle::voice {

// The engine the settings choose: the test tones while
// VARNELLE_VOICE_FIXTURE is set (to anything, empty too); else by
// `voice_engine`, compared exactly: "voxcpm_local", "voxcpm", "kiri", and
// Azure in the settings' region for any other value.
VoiceChoice engine(const varnelle::Settings& settings);
// The same from the app's settings; Error::message when the configuration
// folder cannot be found.
VoiceChoice engine(App& app);

// The film's Khmer subtitle file: "<stem>.km.srt" when it is a file, else
// the "*.km.srt" entry of the folder most recently recorded in film.json,
// the last by path among equal times. None when there is none.
std::optional<std::filesystem::path> srt_of(const manifest::Film& film);

// The film's length in ms from its media facts; none when unknown or 0.
std::optional<std::uint64_t> film_length(const manifest::Film& film);

// The screen's view of the film in `dir` with `draft` (else the draft the
// screen shows for the track); none when the film has no Khmer subtitle
// file. Throws the film's and the subtitle file's errors.
std::optional<View> view(const std::filesystem::path& dir, const std::optional<Draft>& draft,
                         const VoiceChoice& engine);

// What the speaker-sex guesses listen to.
struct Listened {
  manifest::Film film;
  std::filesystem::path srt;
  std::filesystem::path source;
};
// Throws "This film has no .km.srt." and "This film has no video or audio
// file to listen to." (no source in film.json, or not a file).
Listened listened(const std::filesystem::path& dir);

// Edited texts by cue number: a JSON object whose keys are the numbers as text.
struct Texts {
  std::map<std::uint32_t, std::string> by_cue;
};
void read_record(const json::Reader& r, Texts& texts);

// What a start asks for: an object (dir and draft required, confirmed_usd
// any number, absent or null) or the array of the three.
struct StartVoice {
  std::filesystem::path dir;
  Draft draft;
  std::optional<double> confirmed_usd;  // what the user accepted on the cost sheet
};
void read_record(const json::Reader& r, StartVoice& req);

// voice_open: the view with the screen's own draft, or none.
std::optional<View> open_view(App& app, const std::filesystem::path& dir);
// voice_save: saves the draft as sent, writes the texts when there are
// any, and answers the new view. The draft and the texts are one change:
// when a text changes, the draft counts once the texts are written, so a
// save cut off by a crash or a full disk leaves the film as it was.
std::optional<View> save_view(App& app, const std::filesystem::path& dir, const Draft& draft, const Texts& texts);
// voice_keep: the current cues become the track's snapshot and its inputs
// are accepted.
void keep_track(const std::filesystem::path& dir);
// voice_quote: what voicing the cues left would cost.
Quote quote_run(App& app, const std::filesystem::path& dir, const Draft& draft);

// Refuses a track whose files would land on the film's source (a film
// imported under a voice track's name): "The voice track would be written
// over …".
void check_track(const manifest::Film& film, const std::filesystem::path& track);

// start_voice, in this order: the film, its subtitle file, its track's
// name, the view and its quote; for Azure Speech and Kiri TTS with cues
// left, the key ("Add your <engine> key first.") and then the cost gate
// ("Confirm the estimated cost before starting."; any accepted amount
// passes); the draft saved; the job's settings; then the job started, or
// resumed. A job of the same track
// that is running is answered as saved, untouched, whatever the draft.
jobs::Job start(App& app, const StartVoice& req);

}  // namespace varnelle::voice
