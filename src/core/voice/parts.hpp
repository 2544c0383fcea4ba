// The voice job's parts: one per cue of the Khmer subtitle file, then one
// that lays every clip into the track (assemble.cpp).
// A cue part finds its clip in the clip cache, or has the engine speak it,
// keeps the reply whole as "<key>.raw.wav" before reading it, converts it to
// the canonical WAV when needed, trims it, stores the clip and then its
// metadata (what marks it done), and speeds it up with ffmpeg's atempo when
// its fit asks for that. So a pause, a failure or a quit at any point loses
// no paid reply: a resumed job decodes a kept reply instead of asking again.
// The reply goes through the door for paid answers (Cache::replies): one
// that cannot be written (a full disk) is held in memory under its line's
// key until a resume in this process writes it. A billed engine's line is
// noted there before it is sent; one whose answer is lost stops the job,
// told as paid for and lost, and only a Try again after that asks again.
// A line the engine cannot speak fails alone; a busy engine is waited for
// (15, 30, 45, then 60 s at a time, 65 minutes per line at most); anything
// else ends the job.
// Two jobs over subtitle files of one folder share its cache: a line is
// voiced by one of them at a time, and every cache file is written whole
// under a name of its writer's own and moved into place.
// Runs on the job's task only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/cloud.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/pause.hpp"
#include "core/jobs/run.hpp"
#include "core/media/wav.hpp"
#include "core/speech/say.hpp"
#include "core/voice/cache.hpp"
#include "core/voice/job.hpp"
#include "core/voice/lines.hpp"

namespace varnelle::voice {

// The wait before asking a busy engine again, in seconds: 15 × attempt,
// at least 15 and at most 60. `attempt` counts from 1.
std::uint64_t busy_wait(std::uint32_t attempt);

// Converts `input` to the canonical WAV at `output` with ffmpeg, applying
// the audio `filter` when given. ffmpeg writes a part of this writer's own
// beside `output` ("<name>.<pid>-<n>.part.wav"), put in place only when
// whole and removed otherwise. Throws Error::missing("ffmpeg"), Error::io
// when ffmpeg cannot start or the part cannot be made or put in place,
// Error::failed("ffmpeg", its error output) and Error::paused() (ffmpeg is
// killed).
void ffmpeg_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                const std::optional<std::string>& filter, const jobs::PauseSignal& pause);

// The speaking time the placed clips add up to, per speaker label and in all.
struct Timing {
  struct Pair {
    double units = 0;
    double seconds = 0;
  };
  std::map<std::string, Pair> labels;
  Pair total;

  void add(const std::string& label, double units, double seconds);
  // Units per second to two decimals (halves away from zero); a label, or
  // the total, without both units and seconds is left out.
  say::SpeechRates finish() const;
};

class Parts final : public jobs::Steps {
 public:
  // Reads the job back: its subtitle file (the first input), its settings
  // and its cues, which must still number parts_total − 1, keeping the hash
  // of the bytes it read them from. Refuses a track longer than a WAV file
  // can hold before any cue is voiced, creates the clip cache's folder and
  // removes the scratch files that writers killed in the middle left there.
  // `sleep` serves the busy and retry waits.
  explicit Parts(const jobs::Job& job, engines::Sleeper sleep = engines::real_sleeper());

  // The first done cue part whose line, as the subtitle file holds it now,
  // is not what its part voiced: one with text whose clip (by its key now)
  // is neither in the cache nor recorded as failed, or whose clip's speed-up
  // for its cue's times now is not there. The loop voices again from there;
  // lines found in the cache cost nothing.
  std::optional<jobs::Stale> stale(const jobs::Job& job) override;
  // Index below the number of lines: that line's cue; the next: assemble.
  void part(std::uint32_t index, jobs::Ctx& ctx) override;
  // The clip cache, where the lines' billed calls are noted.
  std::vector<paid::Shelf> shelves() const override;

  // The last part: first any line not ready as stale() judges it is voiced,
  // so no track lacks a line that was never tried; then the track, the
  // speaker tracks and clip files when asked, the voice-timing file and the
  // cue snapshot, then the film's records.
  void assemble(jobs::Ctx& ctx);
  // Records each output in film.json beside the track (when there is one)
  // as made by the voice tool, with the subtitle file as input when it lies
  // in the same folder: hashed as this run read it, so an edit made while
  // the job ran leaves the track out of date.
  void record(const std::vector<std::filesystem::path>& outputs) const;

  const std::vector<Line>& lines() const { return lines_; }
  std::uint64_t total_ms() const { return total_ms_; }

 private:
  void voice_cue(const Line& line, std::uint32_t index, jobs::Ctx& ctx);
  // Whether the line, with text, lacks what its cue part makes: a clip or a
  // recorded failure, and the clip's speed-up when its fit asks for one.
  bool unready(const Line& line) const;
  // The fresh clip's length in ms; none when the line failed.
  std::optional<std::uint64_t> synthesize(const Line& line, std::string_view text, jobs::Ctx& ctx);
  // The kept reply's samples, converted when they are not canonical WAV.
  // When the conversion fails, the reply is judged by ffprobe: none when it
  // finds no sound in it (the line failed and the reply is gone); otherwise
  // the conversion's error, the reply kept for the resume.
  std::optional<wav::Samples> samples_of(const Line& line, const std::filesystem::path& raw, jobs::Ctx& ctx);
  // Whether the engine answered (its reply now kept in the cache).
  bool ask(const Line& line, std::string_view text, jobs::Ctx& ctx);
  void speed_up(const Line& line, std::uint64_t clip_ms, jobs::Ctx& ctx);
  void fail_line(const Line& line, const std::string& why, jobs::Ctx& ctx);

  Settings settings_;
  std::vector<Line> lines_;
  Cache cache_;
  std::filesystem::path srt_;
  std::string srt_hash_;  // of the subtitle file's bytes this run read
  std::uint64_t total_ms_ = 0;
  engines::Sleeper sleep_;
};

}  // namespace varnelle::voice
