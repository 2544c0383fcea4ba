#include "core/voice/parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/engines/voice/engine.hpp"
#include "core/library/hashes.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/probe.hpp"
#include "core/media/wav.hpp"
#include "core/paid.hpp"

namespace varnelle::voice {
namespace fs = std::filesystem;

namespace {

// The most a line waits for a busy engine in one run of its part; the wait
// that crosses it is the last.
constexpr std::uint64_t kBusyBudgetS = 3900;

// How far a sped-up clip's length may stray from the clip's ÷ speed and
// still be taken as made from it.
constexpr double kSpedSlackMs = 50;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// What a job stops with while a paid reply is held in memory only.
Error held(std::uint32_t cue, const std::string& why) {
  return Error::message(fmt::format(
      "The engine's reply for cue {} could not be saved ({}). It is held until a resume saves it, so it is not paid "
      "for again: free some space and resume before quitting the studio.",
      cue, why));
}

// One ffmpeg conversion of `input` into `output`. Throws Error::missing("ffmpeg"),
// Error::io when it cannot start, Error::paused() (ffmpeg is killed) and
// Error::failed("ffmpeg", …) when it did not make its output whole.
void convert(const fs::path& input, const fs::path& output, const std::optional<std::string>& filter,
             const jobs::PauseSignal& pause) {
  std::vector<std::string> args{"-y", "-nostdin", "-v", "error", "-i", input.string()};
  if (filter) args.insert(args.end(), {"-filter:a", *filter});
  args.insert(args.end(), {"-ar", "48000", "-ac", "1", "-c:a", "pcm_s16le", "-f", "wav", output.string()});
  const ffmpeg::Run conversion{.args = std::move(args)};
  pause.until([&](std::stop_token stop) { return ffmpeg::run(conversion, stop); });
}

// Whether ffprobe read `reply` and found no sound in it; false when it could
// not judge (missing, unable to start or to load, killed, no report).
bool holds_no_sound(const fs::path& reply) {
  try {
    const std::optional<ffmpeg::MediaFacts> facts = ffmpeg::probe_media(reply);
    return !facts || !facts->audio_codec;
  } catch (const Error&) {
    return false;
  }
}

// Whether `sped` is a whole sped-up clip of a clip of `clip_ms` at `speed`:
// a file that merely exists (cut short by a crash, or another clip's) is not.
bool sped_whole(const fs::path& sped, std::uint64_t clip_ms, float speed) {
  const std::optional<std::uint64_t> samples = wav::whole_samples(sped);
  if (!samples) return false;
  // atempo lands within a few milliseconds of the clip's length ÷ speed.
  const double expected_ms = static_cast<double>(clip_ms) / static_cast<double>(speed);
  const double ms = static_cast<double>(*samples) * 1000 / wav::kRate;
  return std::abs(ms - expected_ms) <= kSpedSlackMs;
}

// The scratch files that writers killed in the middle left in the cache: parts
// of clips ("<name>.<pid>-<n>.part.wav") and conversions
// ("<key>.conv.<pid>-<n>.wav"). Those of writers still at work stay.
void remove_abandoned_scratch(const Cache& cache) {
  remove_abandoned(cache.dir, [](std::string_view name) {
    if (writer_path_stem(name, "part.wav")) return true;
    const auto converted = writer_path_stem(name, "wav");
    return converted && converted->ends_with(".conv");
  });
}

}  // namespace

std::uint64_t busy_wait(std::uint32_t attempt) {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(std::uint64_t{15} * attempt, 15), 60);
}

void ffmpeg_wav(const fs::path& input, const fs::path& output, const std::optional<std::string>& filter,
                const jobs::PauseSignal& pause) {
  // A part of this writer's own: two jobs making the same file never write
  // into one part, and only a whole one is put in place.
  const ScratchFile part{output, "part.wav"};
  convert(input, part.path, filter, pause);
  put_in_place(part.path, output);
}

Parts::Parts(const jobs::Job& job, engines::Sleeper sleep) : sleep_(std::move(sleep)) {
  if (job.inputs.empty()) throw Error::message("The job has no input file.");
  srt_ = job.inputs.front();
  json::Document doc{json::Value(job.settings)};
  settings_ = doc.reader().as<Settings>();
  // Every run plans its lines from the file as it reads it now, and the
  // track is laid from the lines of the run that lays it: that read is what
  // the track is recorded as made from, hashed from the very bytes parsed.
  manifest::Read read = manifest::read_hashed(srt_);
  srt_hash_ = std::move(read.hash);
  const std::vector<srt::Cue> cues = srt::from_bytes(std::move(read.bytes));
  if (cues.size() + 1 != job.parts_total)
    throw Error::message(fmt::format("{} now has {} cues, not {}. Start the voicing again.",
                                     utf8::lossy(srt_.native()), cues.size(),
                                     static_cast<std::int64_t>(job.parts_total) - 1));
  if (settings_.duration_ms && *settings_.duration_ms != 0) {
    total_ms_ = *settings_.duration_ms;
  } else {
    for (const srt::Cue& cue : cues) total_ms_ = std::max(total_ms_, cue.end_ms);
  }
  // Refused here, before any cue is paid for, rather than by the last part.
  // A length whose samples overflow 64 bits is longer still.
  wav::check_length(total_ms_ > wav::kMaxSamples ? wav::kMaxSamples + 1 : total_ms_ * 48);
  lines_ = plan(cues, settings_.draft, settings_.engine, total_ms_);
  cache_ = Cache::for_srt(srt_);
  std::error_code ec;
  fs::create_directories(cache_.dir, ec);
  if (ec) throw Error::io(ec);
  remove_abandoned_scratch(cache_);
}

bool Parts::unready(const Line& line) const {
  if (utf8::trim(line.cue.text).empty()) return false;
  const std::optional<Meta> meta = cache_.meta(line.key);
  if (!meta) return !cache_.error(line.key);
  const Fit fit = line.fit(meta->ms);
  return fit.speed > 1.0f && !sped_whole(cache_.sped(line.key, fit.speed), meta->ms, fit.speed);
}

std::optional<jobs::Stale> Parts::stale(const jobs::Job& job) {
  const std::size_t done = std::min<std::size_t>(job.parts_done, lines_.size());
  for (std::size_t i = 0; i < done; ++i)
    if (unready(lines_[i]))
      return jobs::Stale{static_cast<std::uint32_t>(i),
                         fmt::format("Cue {} has changed since it was voiced: voicing again from there",
                                     lines_[i].cue.n)};
  return std::nullopt;
}

std::vector<paid::Shelf> Parts::shelves() const { return {cache_.replies()}; }

void Parts::part(std::uint32_t index, jobs::Ctx& ctx) {
  if (index < lines_.size())
    voice_cue(lines_[index], index, ctx);
  else
    assemble(ctx);
}

void Parts::voice_cue(const Line& line, std::uint32_t index, jobs::Ctx& ctx) {
  ctx.note(fmt::format("Voicing cue {} ({} of {})", line.cue.n, index + 1, lines_.size()));
  const std::string_view text = utf8::trim(line.cue.text);
  if (text.empty()) return;
  std::optional<std::uint64_t> clip_ms;
  if (const auto meta = cache_.meta(line.key))
    clip_ms = meta->ms;
  else
    clip_ms = synthesize(line, text, ctx);
  if (!clip_ms) {
    ++ctx.job.problems;
    return;
  }
  speed_up(line, *clip_ms, ctx);
}

void Parts::fail_line(const Line& line, const std::string& why, jobs::Ctx& ctx) {
  cache_.fail(line.key, why);
  ctx.job.log(fmt::format("Cue {}: failed. {}", line.cue.n, why));
}

bool Parts::ask(const Line& line, std::string_view text, jobs::Ctx& ctx) {
  const paid::Shelf replies = cache_.replies();
  const std::string name = Cache::reply_name(line.key);
  // The file is named too: two voice jobs of one folder share the cache, and
  // each record's telling settles only its own notes (shelves()).
  const engines::Billed billed{
      fmt::format("the voice clip of cue {} of {}", line.cue.n, utf8::lossy(srt_.filename().native()))};
  const engines::Kept kept{replies, name, billed, [replies, name, cue = line.cue.n](const std::string& reply) {
                             try {
                               replies.keep(name, reply, fmt::format("the voice clip of cue {}", cue));
                             } catch (const Error& e) {
                               throw held(cue, e.text());
                             }
                           }};
  std::uint32_t attempt = 0;
  std::uint64_t waited = 0;
  for (;;) {
    try {
      ctx.pause.until([&](std::stop_token stop) {
        return settings_.engine.speak(text, line.voice, line.pitch_st, line.pace, kept, stop, sleep_);
      });
      return true;
    } catch (const engines::SpeakError& e) {
      switch (e.kind()) {
        case engines::SpeakError::Kind::LineFailed:
          fail_line(line, e.message(), ctx);
          return false;
        case engines::SpeakError::Kind::Stop:
          throw e.error();
        case engines::SpeakError::Kind::Busy:
          break;
      }
      if (waited >= kBusyBudgetS)
        throw Error::message(fmt::format("{}, and it did not clear in {} minutes. Resume later; voiced cues are kept.",
                                         e.message(), waited / 60));
      ++attempt;
      const std::uint64_t wait = busy_wait(attempt);
      if (attempt == 1) ctx.job.log(fmt::format("Cue {}: {}. Waiting and trying again", line.cue.n, e.message()));
      ctx.note(fmt::format(
          "Waiting on {}: {}. Cue {} is tried again in {} s (waited {} min so far, up to {}). Voiced lines are kept.",
          settings_.engine.name(), e.message(), line.cue.n, wait, waited / 60, kBusyBudgetS / 60));
      ctx.pause.until([&](std::stop_token stop) { sleep_(std::chrono::seconds(wait), stop); });
      waited += wait;
    }
  }
}

std::optional<wav::Samples> Parts::samples_of(const Line& line, const fs::path& raw, jobs::Ctx& ctx) {
  try {
    return wav::read(raw);
  } catch (const Error&) {
    // Not canonical WAV: ffmpeg converts it below.
  }
  const ScratchFile conv{cache_.path(line.key, "conv.wav"), "wav"};
  std::optional<Error> failed;
  try {
    convert(raw, conv.path, std::nullopt, ctx.pause);
  } catch (const Error& e) {
    // A pause, a missing ffmpeg or one that cannot start say nothing of the reply.
    if (e.kind() != Error::Kind::Failed) throw;
    failed = e;
  }
  if (!failed) {
    try {
      return wav::read(conv.path);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Io) throw;
      failed = e;
    }
  }
  // ffmpeg's words say little (a full disk is worded otherwise by other
  // versions), so the reply itself is judged: one that holds sound stays,
  // and the job stops so that a resume converts it for free.
  if (!holds_no_sound(raw)) throw *failed;
  // This reply can never become a clip: the next run asks the engine again.
  cache_.fail(line.key, failed->text());
  cache_.replies().forget(Cache::reply_name(line.key));
  ctx.job.log(fmt::format("Cue {}: failed. {}", line.cue.n, failed->text()));
  return std::nullopt;
}

std::optional<std::uint64_t> Parts::synthesize(const Line& line, std::string_view text, jobs::Ctx& ctx) {
  // Another job voicing the same line at this moment finishes first; its
  // clip then serves here too, unpaid.
  const FileLock turn = cache_.hold(line.key, ctx.pause);
  if (const auto meta = cache_.meta(line.key)) return meta->ms;
  const paid::Shelf replies = cache_.replies();
  const std::string reply = Cache::reply_name(line.key);
  const fs::path raw = replies.file(reply);
  // A reply kept by an earlier run was paid for: it is decoded, not asked for
  // again, as is one held in memory since its write failed.
  const bool written = is_file(raw);
  if (replies.has(reply)) {
    if (!written && !is_file(raw)) throw held(line.cue.n, "the disk still refuses it");
    if (!written)
      ctx.job.log(fmt::format("Cue {}: the engine's reply held since its write failed is saved now", line.cue.n));
  } else if (!ask(line, text, ctx)) {
    return std::nullopt;
  }

  const std::optional<wav::Samples> samples = samples_of(line, raw, ctx);
  if (!samples) return std::nullopt;
  const std::span<const std::int16_t> trimmed = wav::trim(*samples);
  if (trimmed.empty()) {
    // The reply stays: the next run decodes it again instead of paying for it.
    fail_line(line, "The engine returned only silence for this line.", ctx);
    return std::nullopt;
  }
  wav::write(cache_.path(line.key, "wav"), trimmed);
  const Meta meta{trimmed.size() * 1000 / wav::kRate, wav::peaks(trimmed, 40)};
  write_atomic(cache_.path(line.key, "json"), json::compact(json::Ordered(meta)));
  replies.forget(reply);  // the clip now holds what was paid for
  std::error_code ignored;
  fs::remove(cache_.path(line.key, "err"), ignored);
  ctx.job.log(fmt::format("Cue {}: voiced, {:.2f} s", line.cue.n, static_cast<double>(meta.ms) / 1000));
  return meta.ms;
}

void Parts::speed_up(const Line& line, std::uint64_t clip_ms, jobs::Ctx& ctx) {
  const Fit fit = line.fit(clip_ms);
  if (fit.speed > 1.0f) {
    const fs::path sped = cache_.sped(line.key, fit.speed);
    if (!sped_whole(sped, clip_ms, fit.speed))
      ffmpeg_wav(cache_.path(line.key, "wav"), sped, "atempo=" + fixed(fit.speed, 2), ctx.pause);
  }
  if (fit.outcome == Fit::Outcome::TooLong) ++ctx.job.problems;
}

}  // namespace varnelle::voice
