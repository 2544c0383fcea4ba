// Test support for the voice job: a film folder with a Khmer subtitle file,
// its job, and runs of its parts through the real part loop with a
// recording sleeper, pausable from a report or from another thread.
#pragma once
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/jobs/run.hpp"
#include "core/media/wav.hpp"
#include "core/voice/cache.hpp"
#include "core/voice/job.hpp"
#include "core/voice/parts.hpp"
#include "fakes/sleeps.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::testing {

struct VoiceRun {
  std::filesystem::path dir = temp_dir("film");
  std::filesystem::path srt = dir / "film.km.srt";
  fakes::Sleeps sleeps;
  jobs::Job job;
  std::vector<jobs::Job> reports;

  VoiceRun(const std::string& cues, voice::VoiceChoice engine, voice::Draft draft = {},
           std::optional<std::uint64_t> duration_ms = {}) {
    write_text(srt, cues);
    job = voice::job(srt, voice::settings(srt, std::move(draft), std::move(engine), duration_ms));
  }

  // Another subtitle file, `name`, in the folder of `other`: its job shares
  // the clip cache of `other`'s.
  VoiceRun(const VoiceRun& other, const std::string& name, const std::string& cues, voice::VoiceChoice engine)
      : dir(other.dir), srt(other.dir / name) {
    write_text(srt, cues);
    job = voice::job(srt, voice::settings(srt, {}, std::move(engine), {}));
  }

  // Runs the job from its first unfinished part to its end (done, paused or
  // failed). `pause_when` raises the pause when a report satisfies it.
  void run(const std::function<bool(const jobs::Job&)>& pause_when = {}, std::stop_source source = {}) {
    voice::Parts parts(job, sleeps.sleeper());
    const jobs::Report report = [&](const jobs::Job& j) {
      reports.push_back(j);
      if (pause_when && pause_when(j)) source.request_stop();
    };
    jobs::drive(parts, job, jobs::PauseSignal(source.get_token()), report);
  }

  voice::Cache cache() const { return voice::Cache::for_srt(srt); }
  std::vector<voice::Line> lines() const { return voice::Parts(job).lines(); }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& line : job.log_lines) out.push_back(line.text);
    return out;
  }
  bool logged(const std::string& text) const {
    const auto all = log();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

// Puts a finished clip of `samples` into the cache under `key`.
inline void put_clip(const voice::Cache& cache, const std::string& key, const wav::Samples& samples) {
  std::filesystem::create_directories(cache.dir);
  wav::write(cache.path(key, "wav"), samples);
  write_text(cache.path(key, "json"), json::compact(json::Ordered(voice::Meta{samples.size() * 1000 / 48000, {}})));
}

}  // namespace varnelle::testing
