/*
 * Turns one subtitle file and a draft into the Voice screen's model, and that model into JSON.
 * open() reads the cues, completes the draft's cast, settles the film's length and plans the
 * lines; cue_view() then joins each line with what the clip cache holds under its key. The cue
 * snapshot ties two functions together: write_snapshot() stores the cues a track stands for, and
 * changed() compares the present cues with them, both finding the file through work() with the
 * name "cues".
 */
#include "core/voice/view.hpp"

#include <system_error>
#include <unordered_map>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/speech/track.hpp"
#include "core/voice/cache.hpp"

namespace varnelle::voice {
namespace fs = std::filesystem;

namespace {

json::Ordered f32_json(float f) { return json::Ordered(json::f32(f)); }

// Covers only cues that have a clip, so Waiting, Failed and Empty are decided in cue_view(). Fits
// leaves the switch and becomes Ready.
State state_of(Fit::Outcome outcome) {
  switch (outcome) {
    case Fit::Outcome::IntoGap: return State::IntoGap;
    case Fit::Outcome::TooLong: return State::TooLong;
    case Fit::Outcome::Cut: return State::Cut;
    case Fit::Outcome::Fits: break;
  }
  return State::Ready;
}

CueView cue_view(const Line& line, const Cache& cache, const VoiceChoice& engine) {
  const srt::Cue& cue = line.cue;
  CueView view;
  view.n = cue.n;
  view.start_ms = cue.start_ms;
  view.end_ms = cue.end_ms;
  view.speaker = cue.speaker;
  view.text = cue.text;
  view.gap_ms = line.gap_ms;
  view.max_speed = line.max_speed;
  view.rule = line.rule;
  view.chars = engine.chars(cue.text, line.pitch_st, line.pace);
  const bool empty = utf8::trim(cue.text).empty();
  if (const auto meta = cache.meta(line.key)) {
    // The fit is worked out from the clip's recorded length alone, so a blank cue that still has a
    // clip gets its speed and overrun too, though its state reads Empty.
    const Fit fit = line.fit(meta->ms);
    view.state = empty ? State::Empty : state_of(fit.outcome);
    view.speed = fit.speed;
    view.over_ms = fit.over_ms;
    view.voice_ms = meta->ms;
    view.peaks = meta->peaks;
    view.clip = cache.placed(line.key, fit);
  } else {
    // A failure counts only while no clip is there.
    view.reason = cache.error(line.key);
    // Blank text wins over a recorded failure: such a cue shows as Empty but still carries the
    // reason.
    view.state = empty ? State::Empty : view.reason ? State::Failed : State::Waiting;
  }
  return view;
}

}  // namespace

void to_json(json::Ordered& j, State state) {
  // Indexed by the enum's value, so the names must keep the order of State: Cut is 4 and gives
  // "cut". A new state needs its name at the same place.
  static constexpr const char* kNames[] = {"waiting", "ready", "into_gap", "too_long", "cut", "failed", "empty"};
  j = kNames[static_cast<int>(state)];
}

void to_json(json::Ordered& j, const CueView& cue) {
  j = json::Ordered::object();
  j["n"] = cue.n;
  j["start_ms"] = cue.start_ms;
  j["end_ms"] = cue.end_ms;
  j["speaker"] = json::or_null(cue.speaker);
  j["text"] = cue.text;
  to_json(j["state"], cue.state);
  j["voice_ms"] = json::or_null(cue.voice_ms);
  j["speed"] = f32_json(cue.speed);
  j["over_ms"] = cue.over_ms;
  j["gap_ms"] = cue.gap_ms;
  j["max_speed"] = f32_json(cue.max_speed);
  j["rule"] = overrun_name(cue.rule);
  j["peaks"] = cue.peaks;
  j["clip"] = json::path_or_null(cue.clip);
  j["reason"] = json::or_null(cue.reason);
  j["chars"] = cue.chars;
}

void to_json(json::Ordered& j, const View& view) {
  j = json::Ordered::object();
  j["srt"] = json::path_text(view.srt);
  j["out"] = json::path_text(view.out);
  j["out_exists"] = view.out_exists;
  to_json(j["draft"], view.draft);
  // Finish with this reference before adding another key to j, since a growing object may move its
  // values.
  json::Ordered& speakers = j["speakers"] = json::Ordered::object();
  for (const auto& [label, speaker] : view.speakers) transcribe::to_json(speakers[label], speaker);
  j["tags"] = view.tags;
  json::Ordered& cues = j["cues"] = json::Ordered::array();
  for (const CueView& cue : view.cues) to_json(cues.emplace_back(), cue);
  j["changed"] = view.changed;
  j["total_ms"] = view.total_ms;
  json::Ordered& voices = j["voices"] = json::Ordered::array();
  for (const Voice& voice : view.engine.voices()) to_json(voices.emplace_back(), voice);
  j["engine"] = view.engine.id();
  const auto [pitch_low, pitch_high] = view.engine.pitch_range();
  j["pitch_st"] = {static_cast<int>(pitch_low), static_cast<int>(pitch_high)};
  const auto [pace_low, pace_high] = view.engine.pace_range();
  j["pace"] = {f32_json(pace_low), f32_json(pace_high)};
}

View open(const fs::path& srt, Draft draft, const VoiceChoice& engine, std::optional<std::uint64_t> duration_ms) {
  View view;
  const std::vector<srt::Cue> cues = read_cues(srt);
  view.srt = srt;
  view.out = track::out_path(srt);
  view.speakers = read_speakers(srt);
  view.tags = labels_of(cues);
  // Must come before plan(), which works from the completed draft.
  complete(draft.cast, view.tags, view.speakers, engine);
  view.total_ms = duration_ms.value_or(0);
  // Takes the greatest end, whatever the cue order: ends of 9000 and 4000 give 9000. With no cues
  // it stays 0.
  if (view.total_ms == 0)
    for (const srt::Cue& cue : cues) view.total_ms = std::max(view.total_ms, cue.end_ms);

  const Cache cache = Cache::for_srt(srt);
  const std::vector<Line> lines = plan(cues, draft, engine, view.total_ms);
  view.cues.reserve(lines.size());
  for (const Line& line : lines) view.cues.push_back(cue_view(line, cache, engine));

  // With an error code the check doesn't throw; a path that can't be examined counts as no track.
  std::error_code ec;
  view.out_exists = fs::is_regular_file(view.out, ec);
  view.changed = changed(srt, cues);
  // Moved only now, because plan() above still needed the draft.
  view.draft = std::move(draft);
  view.engine = engine;
  return view;
}

std::vector<std::uint32_t> changed(const fs::path& srt, const std::vector<srt::Cue>& cues) {
  std::vector<srt::Cue> snapshot;
  try {
    snapshot = json::read<std::vector<srt::Cue>>(read_bytes(work(track::out_path(srt), "cues")));
  } catch (const Error&) {
    return {};  // never voiced or kept, or a damaged snapshot: nothing to mark
  }
  std::unordered_map<std::uint32_t, const srt::Cue*> by_number;
  // The map points into `snapshot`, which must stay alive and unaltered until the comparison is
  // done.
  for (const srt::Cue& cue : snapshot) by_number[cue.n] = &cue;  // a later one wins
  std::vector<std::uint32_t> out;
  for (const srt::Cue& cue : cues) {
    const auto found = by_number.find(cue.n);
    // Only present cues are walked, so a cue deleted since the snapshot goes unlisted. With 1 and
    // 2 stored and 1 and 3 now, an untouched 1 is skipped and 3 is listed.
    if (found == by_number.end() || *found->second != cue) out.push_back(cue.n);
  }
  return out;
}

void write_snapshot(const fs::path& track, const std::vector<srt::Cue>& cues) {
  const fs::path file = work(track, "cues");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // A folder that already exists sets no error, so repeated saves pass here.
  if (ec) throw Error::io(ec);
  json::Ordered j = json::Ordered::array();
  for (const srt::Cue& cue : cues) srt::to_json(j.emplace_back(), cue);
  write_atomic(file, json::compact(j));
}

}  // namespace varnelle::voice
