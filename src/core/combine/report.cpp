/*
 * Works out a render report's figures and notes, and reads and writes the report as JSON. The text
 * from silences() goes to sounds(), whose spans go with the cues to overruns(); the map from
 * cast_of() goes with the same cues to shared_voices(). Both chains end in Look entries that carry
 * a cue's start time. viewer_subs() stands apart and cuts the cues to the part of the film being
 * rendered.
 */
#include "core/combine/report.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/library/manifest.hpp"
#include "core/media/helpers.hpp"
#include "platform/process.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {


// The first word after `key` in `line`, as a number; none when `key` is not
// there or no number follows.
std::optional<double> number_after(std::string_view line, std::string_view key) {
  // The word ends at the next blank or at the line's end: "silence_end: 12.5 | silence_duration:
  // 3" gives 12.5 for the key "silence_end: ".
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  return read_float(rest.substr(0, rest.find_first_of(" \t")));
}

}  // namespace

void to_json(json::Ordered& j, const LengthCheck& l) {
  j = json::Ordered::object();
  j["video_s"] = l.video_s;
  j["voice_s"] = l.voice_s;
  j["diff_s"] = l.diff_s;
  j["matches"] = l.matches;
}

void to_json(json::Ordered& j, const Look& look) {
  j = json::Ordered::object();
  j["at_ms"] = look.at_ms;
  j["note"] = look.note;
}

void to_json(json::Ordered& j, const Report& r) {
  // Starting from an empty object drops whatever j held before; the order of the assignments is
  // then the order of the keys.
  j = json::Ordered::object();
  j["took_s"] = r.took_s;
  j["loudness"] = r.loudness;
  j["length"] = r.length;
  j["cues"] = json::or_null(r.cues);
  j["speakers"] = json::or_null(r.speakers);
  j["overruns"] = r.overruns;
  j["look"] = r.look;
}

void read_record(const json::Reader& r, LengthCheck& l) {
  if (r.value().is_array()) {
    if (r.size() != 4) r.fail(fmt::format("invalid length {}, expected struct LengthCheck with 4 elements", r.size()));
    // The braces fill the struct by position, so the values must keep its field order: three of
    // them are doubles, and a swap would still compile. `matches` is taken as stored, not worked
    // out again from the difference.
    l = {r.element(0).as<double>(), r.element(1).as<double>(), r.element(2).as<double>(), r.element(3).as<bool>()};
    return;
  }
  r.expect_object("struct LengthCheck");
  l = {r.get<double>("video_s"), r.get<double>("voice_s"), r.get<double>("diff_s"), r.get<bool>("matches")};
}

void read_record(const json::Reader& r, Look& look) {
  if (r.value().is_array()) {
    if (r.size() != 2) r.fail(fmt::format("invalid length {}, expected struct Look with 2 elements", r.size()));
    look = {r.element(0).as<std::uint64_t>(), r.element(1).as<std::string>()};
    return;
  }
  r.expect_object("struct Look");
  look = {r.get<std::uint64_t>("at_ms"), r.get<std::string>("note")};
}

void read_record(const json::Reader& r, Report& report) {
  if (r.value().is_array()) {
    // The array form needs all seven places, with null for absent cues or speakers; the object
    // form may leave those two keys out.
    if (r.size() != 7) r.fail(fmt::format("invalid length {}, expected struct Report with 7 elements", r.size()));
    report.took_s = r.element(0).as<std::uint64_t>();
    report.loudness = r.element(1).as<Loudness>();
    report.length = r.element(2).as<LengthCheck>();
    report.cues = r.element(3).as<std::optional<std::uint32_t>>();
    report.speakers = r.element(4).as<std::optional<std::uint32_t>>();
    report.overruns = r.element(5).as<std::uint32_t>();
    report.look = r.element(6).as<std::vector<Look>>();
    return;
  }
  r.expect_object("struct Report");
  report.took_s = r.get<std::uint64_t>("took_s");
  report.loudness = r.get<Loudness>("loudness");
  report.length = r.get<LengthCheck>("length");
  report.cues = r.get_optional<std::uint32_t>("cues");
  report.speakers = r.get_optional<std::uint32_t>("speakers");
  report.overruns = r.get<std::uint32_t>("overruns");
  report.look = r.get<std::vector<Look>>("look");
}

LengthCheck length_check(double video_s, double voice_s, std::int32_t offset_ms) {
  // A positive offset moves the voice's end later: 100 s of voice shifted by 500 ms against 100.2
  // s of film gives 0.3 s, a match.
  const double diff = voice_s + static_cast<double>(offset_ms) / 1000.0 - video_s;
  return {video_s, voice_s, diff, std::abs(diff) <= 0.5};  // not a number: no match
}

std::uint32_t speaker_count(const std::vector<srt::Cue>& cues) {
  std::set<std::uint8_t> speakers;
  for (const auto& cue : cues)
    if (cue.speaker) speakers.insert(*cue.speaker);
  return static_cast<std::uint32_t>(speakers.size());
}

std::string silences(const fs::path& voice) {
  // silencedetect logs its findings at the info level, so a quieter "-v" would leave nothing to
  // parse. The null output decodes the first audio stream without writing a file.
  const process::Command cmd{ffmpeg::find_tool("ffmpeg"),
                             {"-nostdin", "-hide_banner", "-v", "info", "-i", voice.string(), "-map", "0:a:0", "-af",
                              "silencedetect=n=-40dB:d=0.1", "-f", "null", "-"},
                             {},
                             {}};
  return process::run(cmd).err;  // whatever its exit: a scan that failed inside reads as no silence
}

std::vector<std::pair<double, double>> sounds(std::string_view text, double duration_s) {
  std::vector<std::pair<double, double>> spans;
  // `from` is where the current sound began, `silent` whether a silence is still open. For 10 s of
  // voice with a silence from 2 to 3, the spans are 0 to 2 and 3 to 10.
  double from = 0;
  bool silent = false;
  while (!text.empty()) {
    const std::string_view line = utf8::take_line(text);
    if (line.find("silence_start: ") != std::string_view::npos) {
      if (const auto start = number_after(line, "silence_start: ")) {
        // A silence that starts at 0 has no sound before it and must not leave an empty span.
        if (from < *start) spans.emplace_back(from, *start);
        silent = true;
      }
    } else if (const auto end = number_after(line, "silence_end: ")) {
      from = *end;
      silent = false;
    }
  }
  // The sound after the last silence has no log line to close it, so the duration does; a silence
  // still open at the end adds nothing.
  if (!silent && duration_s > from) spans.emplace_back(from, duration_s);
  return spans;
}

std::vector<Look> overruns(const std::vector<srt::Cue>& cues, const std::vector<std::pair<double, double>>& spans) {
  std::vector<Look> looks;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const double end = static_cast<double>(cues[i].end_ms) / 1000;
    // The last cue has no follower, so infinity leaves the end of the sound as the limit.
    const double next = i + 1 < cues.size() ? static_cast<double>(cues[i + 1].start_ms) / 1000
                                            : std::numeric_limits<double>::infinity();
    // Both comparisons are strict: the sound must already be running when the cue ends and last
    // beyond it. A sound that starts exactly at the cue's end does not count as its overrun.
    const auto span = std::find_if(spans.begin(), spans.end(),
                                   [&](const auto& s) { return s.first < end && s.second > end; });
    if (span == spans.end()) continue;
    // A cue ending at 10 s inside a sound from 9 to 11 s runs over by 0.5 s when the next cue
    // starts at 10.5 s. If the next cue starts before this one ends, the result is negative and
    // the test below drops it.
    const double over = std::min(span->second, next) - end;
    // Times read from text carry rounding: 10.2 − 10.0 is a hair under 0.2.
    if (over < 0.2 - 1e-9) continue;
    const std::string who = cues[i].speaker ? fmt::format("S{}", *cues[i].speaker) : "This line";
    looks.push_back({cues[i].start_ms, fmt::format("{} runs {:.1f} s into the next gap.", who, over)});
  }
  return looks;
}

std::optional<std::map<std::string, json::Value>> cast_of(const fs::path& voice) {
  const fs::path folder = voice.parent_path();
  // A bare file name has no folder part, so there is no film to open.
  if (folder.empty()) return std::nullopt;
  try {
    const manifest::Film film = manifest::Film::open(folder);
    const auto record = film.manifest.files.find(name(voice));
    if (record == film.manifest.files.end()) return std::nullopt;
    const json::Value& settings = record->second.settings;
    if (!settings.is_object()) return std::nullopt;
    const auto cast = settings.find("cast");
    if (cast == settings.end() || !cast->is_object()) return std::nullopt;
    std::map<std::string, json::Value> out;
    // The entries are copied out because `film` ends with this block.
    for (const auto& [key, entry] : cast->items()) out.emplace(key, entry);
    return out;
  } catch (const Error&) {
    return std::nullopt;  // no readable film: no shared-voice check
  }
}

std::vector<Look> shared_voices(const std::vector<srt::Cue>& cues, const std::map<std::string, json::Value>& cast) {
  // Each speaker's first line, in order of appearance.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> firsts;
  // Inserting tells whether the number is new, so a speaker's later lines are passed over.
  std::set<std::uint8_t> seen;
  for (const auto& cue : cues)
    if (cue.speaker && seen.insert(*cue.speaker).second) firsts.emplace_back(*cue.speaker, cue.start_ms);

  std::map<std::string, std::vector<std::pair<std::uint8_t, std::uint64_t>>> by_voice;  // in voice order
  for (const auto& first : firsts) {
    const auto entry = cast.find(fmt::format("S{}", first.first));
    if (entry == cast.end()) continue;
    const json::Value& v = entry->second;
    // An entry is either the voice's text itself or an object with a "voice" text; a speaker with
    // neither is left out. The pointer aims into `cast`, which outlives it.
    const json::Value* voice = v.is_string() ? &v : nullptr;
    if (!voice && v.is_object()) {
      const auto inner = v.find("voice");
      if (inner != v.end() && inner->is_string()) voice = &*inner;
    }
    if (voice) by_voice[voice->get<std::string>()].push_back(first);
  }

  std::vector<Look> looks;
  for (const auto& [voice, speakers] : by_voice) {
    if (speakers.size() < 2) continue;
    std::string others;
    // Index 1 is the speaker the look is about, the others are joined: S1, S3 and S4 on one voice
    // give a look at S3's first line that names "S1 and S4".
    for (std::size_t i = 0; i < speakers.size(); ++i)
      if (i != 1) others += fmt::format("{}S{}", others.empty() ? "" : " and ", speakers[i].first);
    looks.push_back({speakers[1].second,
                     fmt::format("First line from S{}, who shares a voice with {}.", speakers[1].first, others)});
  }
  // The map yields the looks in the order of the voices' texts, so they still need sorting by
  // time; looks at the same time keep the voice order.
  std::stable_sort(looks.begin(), looks.end(), [](const Look& a, const Look& b) { return a.at_ms < b.at_ms; });
  return looks;
}

std::string viewer_subs(const std::vector<srt::Cue>& cues, std::uint64_t from_ms,
                        std::optional<std::uint64_t> length_ms) {
  // From 60000 ms for 30000 ms, a cue at 59000 to 61000 becomes 0 to 1000, and one at 89500 to
  // 92000 becomes 29500 to 30000.
  const std::optional<std::uint64_t> until = length_ms ? std::optional(from_ms + *length_ms) : std::nullopt;
  std::vector<srt::Cue> kept;
  for (const auto& cue : cues) {
    // Cues that merely touch the span's edge are dropped. Skipping those that end by `from_ms`
    // also keeps the unsigned subtraction below from wrapping.
    if (cue.end_ms <= from_ms || (until && cue.start_ms >= *until)) continue;
    const std::uint64_t end = until ? std::min(cue.end_ms, *until) : cue.end_ms;
    // Numbers come from the kept cues, so dropped ones leave no holes.
    kept.push_back({static_cast<std::uint32_t>(kept.size() + 1), cue.start_ms > from_ms ? cue.start_ms - from_ms : 0,
                    end - from_ms, std::nullopt, cue.text});
  }
  return srt::write(kept);
}

}  // namespace varnelle::combine
