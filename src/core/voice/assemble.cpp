// The voice job's last part: every clip laid into one track as long as the
// film, built on disk under "<track>.tmp~", flushed and renamed into place
// whole, with the speaker tracks and clip files when asked, the voice-timing
// file, the cue snapshot and the film's records.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/library/manifest.hpp"
#include "core/media/wav.hpp"
#include "core/speech/track.hpp"
#include "core/voice/parts.hpp"
#include "core/voice/view.hpp"

namespace varnelle::voice {
namespace fs = std::filesystem;

namespace {

// A cut clip fades out over its last 10 ms.
constexpr std::size_t kFadeSamples = 480;
// The cue numbers the summary names before ", …".
constexpr std::size_t kListed = 30;

// Two decimals: 50 units in 12 s give 4.17. The caller must make sure that `seconds` is above
// zero.
double rate(const Timing::Pair& pair) { return std::round(pair.units / pair.seconds * 100) / 100; }

// The cues this job voiced, from its log lines "Cue <n>: voiced, …"; lines
// that dropped out of the log are not among them.
std::set<std::uint32_t> voiced_in_log(const jobs::Job& job) {
  std::set<std::uint32_t> voiced;
  constexpr std::string_view kHead = "Cue ";
  for (const jobs::LogLine& line : job.log_lines) {
    const std::string_view text = line.text;
    if (text.substr(0, kHead.size()) != kHead) continue;
    // The head has matched, so the colon lies at index 4 or later and the length below cannot
    // wrap. "Cue 12: voiced, …" yields "12".
    const auto end = text.find(": voiced");
    if (end == std::string_view::npos) continue;
    std::string_view number = text.substr(kHead.size(), end - kHead.size());
    // from_chars refuses a leading plus sign, so it is dropped first.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::uint32_t n = 0;
    const auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The whole text must be a number that fits: "12a" and a value past 32 bits are both skipped.
    if (ec == std::errc() && at == number.data() + number.size() && !number.empty()) voiced.insert(n);
  }
  return voiced;
}

// The suffix goes after the full name, so the temporary file lies in the same folder as its target
// and a rename can replace it.
fs::path temporary(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp~";
  return tmp;
}

// The cut: the slot's samples, the last of them fading to silence.
void cut(wav::Samples& clip, std::uint64_t slot_samples) {
  if (clip.size() > slot_samples) clip.resize(slot_samples);
  // A clip shorter than the fade fades over its whole length; with an empty one `m` is 0 and the
  // loop with its division never runs.
  const std::size_t m = std::min(clip.size(), kFadeSamples);
  const std::size_t from = clip.size() - m;
  for (std::size_t j = 0; j < m; ++j) {
    const std::int32_t sample = clip[from + j];
    // The first faded sample keeps its full value and the last keeps 1/m of it: with m = 480,
    // 9,600 ends as 20. The product is taken in 32 bits because it would overflow 16.
    clip[from + j] = static_cast<std::int16_t>(sample * static_cast<std::int32_t>(m - j) / static_cast<std::int32_t>(m));
  }
}

// With 31 numbers, the first 30 are written and then the ellipsis.
std::string listed(const std::vector<std::uint32_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size() && i < kListed; ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
  if (numbers.size() > kListed) out += ", \u2026";
  return out;
}

}  // namespace

// The total sums units and seconds, so the default rate is weighted by duration: 40 units in 10 s
// and 30 in 5 s give 4.67, not the mean of 4 and 6.
void Timing::add(const std::string& label, double units, double seconds) {
  Pair& pair = labels[label];
  pair.units += units;
  pair.seconds += seconds;
  total.units += units;
  total.seconds += seconds;
}

say::SpeechRates Timing::finish() const {
  say::SpeechRates rates;
  // A label without units or time gets no entry, which also keeps the division in rate() away from
  // zero.
  for (const auto& [label, pair] : labels)
    if (pair.units > 0 && pair.seconds > 0) rates.speakers[label] = rate(pair);
  if (total.units > 0 && total.seconds > 0) rates.default_rate = rate(total);
  return rates;
}

// Clips are mixed into temporary files and the renames come after the last one, so an exception in
// the laying loop leaves the earlier track at `out` as it was. The timing file, the snapshot and
// the film's records follow the renames, so they describe a track already in place.
void Parts::assemble(jobs::Ctx& ctx) {
  // A line edited since its part ran (or whose clip went) is voiced first:
  // the track is laid only from lines each voiced or seen to fail.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (!unready(line)) continue;
    voice_cue(line, static_cast<std::uint32_t>(i), ctx);
    // A recorded error is accepted here: such a line stays silent in the track and is counted as a
    // problem below.
    if (!cache_.meta(line.key) && !cache_.error(line.key))
      throw Error::message(fmt::format(
          "Cue {} has no voice and no failure is recorded for it, so the track is not laid. Resume to voice it.",
          line.cue.n));
  }
  ctx.note("Laying every clip into one track");
  const fs::path& out = settings_.out;
  // 48 samples per millisecond is 48 kHz: a 90,000 ms film takes 4,320,000 samples. The cue starts
  // and slots below must use the same factor.
  const std::uint64_t samples = total_ms_ * 48;
  wav::TrackFile track = wav::silent(temporary(out), samples);
  const bool per_speaker =
      settings_.draft.per_speaker &&
      std::any_of(lines_.begin(), lines_.end(), [](const Line& line) { return line.cue.speaker.has_value(); });
  const fs::path clips_dir = out.parent_path() / "clips";
  if (settings_.draft.clips) {
    std::error_code ec;
    fs::create_directories(clips_dir, ec);
    if (ec) throw Error::io(ec);
  }
  const std::set<std::uint32_t> voiced = voiced_in_log(ctx.job);

  struct SpeakerTrack {
    fs::path path;
    wav::TrackFile file;
  };
  // Ordered by speaker number, so the speaker tracks also enter `outputs` in that order.
  std::map<std::uint8_t, SpeakerTrack> speakers;
  std::vector<std::uint32_t> fresh;
  Timing timing;
  std::uint32_t placed = 0, silent = 0, too_long = 0, cut_lines = 0;

  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (i % 100 == 0)
      ctx.fraction(static_cast<float>(std::min(static_cast<double>(i) / static_cast<double>(lines_.size()), 1.0)));
    // A cue with blank text counts neither as placed nor as silent, so it is no problem.
    if (utf8::trim(line.cue.text).empty()) continue;
    const auto meta = cache_.meta(line.key);
    if (!meta) {
      ++silent;
      continue;
    }
    if (voiced.count(line.cue.n)) fresh.push_back(line.cue.n);
    // The rate uses the length recorded in the cache, the same one the fit is chosen from, and not
    // the length left after a cut.
    timing.add(tag(line.cue.speaker), say::units(line.cue.text), static_cast<double>(meta->ms) / 1000);

    const Fit fit = line.fit(meta->ms);
    wav::Samples clip = wav::read(cache_.placed(line.key, fit));
    // A clip that is too long is still laid whole; it is only counted.
    if (fit.outcome == Fit::Outcome::TooLong) ++too_long;
    if (fit.outcome == Fit::Outcome::Cut) {
      // An end at or before the start gives a slot of 0, where the unsigned subtraction could wrap
      // to a huge one. A cue from 1,000 to 2,500 ms gets 72,000 samples.
      cut(clip, (line.cue.end_ms > line.cue.start_ms ? line.cue.end_ms - line.cue.start_ms : 0) * 48);
      ++cut_lines;
    }
    const std::uint64_t at = line.cue.start_ms * 48;
    wav::mix_into(track, samples, at, clip);
    if (per_speaker && line.cue.speaker) {
      auto it = speakers.find(*line.cue.speaker);
      // A speaker's track is made at that speaker's first clip, as long as the main one, so the
      // same offset `at` fits both.
      if (it == speakers.end()) {
        const fs::path path = track::beside(out, fmt::format("S{}.wav", *line.cue.speaker));
        it = speakers.emplace(*line.cue.speaker, SpeakerTrack{path, wav::silent(temporary(path), samples)}).first;
      }
      wav::mix_into(it->second.file, samples, at, clip);
    }
    if (settings_.draft.clips) {
      const std::string suffix = line.cue.speaker ? fmt::format("_S{}", *line.cue.speaker) : "";
      // Written after the cut, so the file holds what was mixed in. Cue 7 of speaker 2 becomes
      // "0007_S2.wav"; two lines with the same number and speaker would share one file.
      wav::write(clips_dir / fmt::format("{:04}{}.wav", line.cue.n, suffix), clip);
    }
    ++placed;
  }

  { wav::TrackFile closing = std::move(track); }
  // The block above moves the track into a local that ends there, so this function no longer holds
  // the file when it is renamed.
  put_in_place(temporary(out), out);
  std::vector<fs::path> outputs{out};
  for (auto& [k, speaker] : speakers) {
    { wav::TrackFile closing = std::move(speaker.file); }
    put_in_place(temporary(speaker.path), speaker.path);
    outputs.push_back(speaker.path);
  }
  const fs::path timing_file = track::beside(out, "voice-timing.json");
  write_atomic(timing_file, json::pretty(json::Ordered(timing.finish())));
  outputs.push_back(timing_file);

  std::vector<srt::Cue> cues;
  cues.reserve(lines_.size());
  // Blank and silent lines are included too, so the snapshot covers the whole cue list and not
  // just what was placed.
  for (const Line& line : lines_) cues.push_back(line.cue);
  write_snapshot(out, cues);
  record(outputs);

  // Cut lines are reported in the log but are not counted as problems.
  ctx.job.problems = silent + too_long;
  ctx.job.output = out;
  // Each fresh cue is also placed in the same pass, so the subtraction cannot go below zero.
  ctx.job.log(fmt::format("Voiced since this job started: {} cue(s) [{}]; the other {} clip(s) came from the cache",
                          fresh.size(), listed(fresh), placed - fresh.size()));
  ctx.job.log(fmt::format("Track assembled from {} clips ({:.0f} s long): {} too long, {} cut at the cue end, {} "
                          "without a voice",
                          placed, static_cast<double>(total_ms_) / 1000, too_long, cut_lines, silent));
}

void Parts::record(const std::vector<fs::path>& outputs) const {
  const fs::path dir = settings_.out.parent_path();
  std::error_code ec;
  // A folder without film.json is passed over quietly, as is one where the check itself fails.
  if (!fs::is_regular_file(dir / "film.json", ec)) return;
  manifest::Film film = manifest::Film::open(dir);
  manifest::Hashes inputs;
  // The subtitle file counts as an input only when its parent path equals the track's; the hash is
  // the one already held, not one taken now.
  if (srt_.parent_path() == dir) inputs[srt_.filename().string()] = srt_hash_;
  json::Value draft;
  // The cast and top speed are taken from the draft's own JSON form, so the record spells them the
  // same way.
  write_draft_fields(draft, settings_.draft);
  const json::Value settings = {{"cast", draft["cast"]},
                                {"engine", std::string(settings_.engine.id())},
                                {"max_speed", draft["max_speed"]},
                                {"overrun", overrun_name(settings_.draft.overrun)}};
  for (const fs::path& path : outputs) {
    const std::string name = path.filename().string();
    // A name that is not valid UTF-8 is passed as empty text. The files in the clips folder are
    // not in `outputs` and get no record.
    film.record_read(utf8::valid(name) ? name : std::string(), Tool::Voice, settings, inputs);
  }
}

}  // namespace varnelle::voice
