/*
 * Turns subtitle cues into voice lines and works out how a clip of known length sits in its cue.
 * The plan looks up each cue's cast entry by the same label that labels_of hands out, so the two
 * must keep one spelling. It also stores the gap, speed cap and overrun rule in each line, and the
 * fit later decides from these and the cue's times alone.
 */
#include "core/voice/lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/decimal.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace varnelle::voice {

std::vector<srt::Cue> read_cues(const std::filesystem::path& srt) { return srt::read_file(srt); }

std::string tag(std::optional<std::uint8_t> speaker) {
  return speaker ? fmt::format("S{}", *speaker) : std::string("all");
}

std::vector<std::optional<std::uint8_t>> tags_of(const std::vector<srt::Cue>& cues) {
  // std::optional orders none first.
  std::set<std::optional<std::uint8_t>> seen;
  for (const srt::Cue& cue : cues) seen.insert(cue.speaker);
  return {seen.begin(), seen.end()};
}

std::vector<std::string> labels_of(const std::vector<srt::Cue>& cues) {
  std::vector<std::string> labels;
  for (const auto& speaker : tags_of(cues)) labels.push_back(tag(speaker));
  return labels;
}

Fit Line::fit(std::uint64_t clip_ms) const {
  // A cue that ends at or before its start has a slot of 0; the subtraction would otherwise wrap.
  const std::uint64_t slot = cue.end_ms > cue.start_ms ? cue.end_ms - cue.start_ms : 0;
  if (clip_ms <= slot) return {};
  // The millionth keeps an exact hundredth (1.15 times the slot) from being
  // rounded up by floating-point error.
  const double need =
      std::ceil(static_cast<double>(clip_ms) / static_cast<double>(std::max<std::uint64_t>(slot, 1)) * 100 - 0.000001) /
      100;
  const float cap = std::fmax(max_speed, 1.0f);  // NaN gives 1.0
  const auto speed = static_cast<float>(std::min(need, static_cast<double>(cap)));
  // Rounding absorbs the float's error: a 2300 ms clip in a 2000 ms slot needs 1.15 and lands on
  // 2000. Capped at 1.1 it takes 2091, so it is 91 over, which Gap accepts only if gap_ms is at
  // least 91.
  const auto placed = static_cast<std::uint64_t>(std::round(static_cast<double>(clip_ms) / static_cast<double>(speed)));
  if (placed <= slot) return {0, speed, Fit::Outcome::Fits};
  const std::uint64_t over = placed - slot;
  switch (rule) {
    case Overrun::Gap: return {over, speed, over <= gap_ms ? Fit::Outcome::IntoGap : Fit::Outcome::TooLong};
    case Overrun::Cut: return {over, speed, Fit::Outcome::Cut};
    case Overrun::Flag: break;
  }
  return {over, speed, Fit::Outcome::TooLong};
}

std::vector<Line> plan(const std::vector<srt::Cue>& cues, const Draft& draft, const VoiceChoice& engine,
                       std::uint64_t total_ms) {
  std::vector<std::uint64_t> starts;
  starts.reserve(cues.size());
  for (const srt::Cue& cue : cues) starts.push_back(cue.start_ms);
  // The binary search below needs sorted starts, and cues may come out of time order.
  std::sort(starts.begin(), starts.end());
  const auto [pitch_low, pitch_high] = engine.pitch_range();
  const auto [pace_low, pace_high] = engine.pace_range();

  std::vector<Line> lines;
  lines.reserve(cues.size());
  for (const srt::Cue& cue : cues) {
    Line line;
    line.cue = cue;
    if (const auto entry = draft.cast.find(tag(cue.speaker)); entry != draft.cast.end()) {
      line.voice = entry->second.voice;
      line.pitch_st = entry->second.pitch_st;
      line.pace = entry->second.pace;
    } else {
      line.voice = std::string(engine.voices().front().id);
    }
    // Clamped before the key is built, so settings that the engine's limits make equal share one
    // clip.
    line.pitch_st = std::clamp(line.pitch_st, pitch_low, pitch_high);
    line.pace = std::clamp(line.pace, pace_low, pace_high);

    const auto fix = draft.fixes.find(cue.n);
    const bool fixed_cue = fix != draft.fixes.end();
    const float max_speed = fixed_cue && fix->second.max_speed ? *fix->second.max_speed : draft.max_speed;
    // The inner fmax turns NaN into 1.0.
    line.max_speed = std::fmin(std::fmax(max_speed, 1.0f), 1.3f);
    line.rule = fixed_cue && fix->second.rule ? *fix->second.rule : draft.overrun;
    const std::uint32_t take = fixed_cue ? fix->second.take : 0;

    const std::string key_text = fmt::format("{}|{}|{}|{}|{}|{}", engine.id(), line.voice,
                                             static_cast<int>(line.pitch_st), fixed(line.pace, 2), take,
                                             utf8::trim(cue.text));
    line.key = digest::sha256_hex(key_text).substr(0, 24);

    // Finds the first start at or after this cue's end, passing over cues that overlap it: with
    // starts 0, 1500 and 4000, an end of 2000 leaves 2000 ms. With no later start, a film length
    // short of the cue's end gives 0.
    const auto next = std::lower_bound(starts.begin(), starts.end(), cue.end_ms);
    line.gap_ms = next != starts.end() ? *next - cue.end_ms : std::max(total_ms, cue.end_ms) - cue.end_ms;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace varnelle::voice
