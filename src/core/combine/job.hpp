// The render job: a film and its Khmer voice track become the dubbed MP4 in
// two resumable parts of the shared part loop.
//   1. music split (when asked and no music file is there yet: the add-on
//      separates the film's music and effects into a file beside the video),
//      then the loudness of the mix measured once (measure.json);
//   2. the export rendered with a second, linear loudness pass, moved onto
//      the output, its report written (report.json) and the export recorded
//      in film.json.
// A resumed job reuses a music file already there, a measurement already
// made of its sound inputs as they are now (their hashes as read are kept,
// "inputs.json"), and an export whose report is already written; a changed
// sound input has the mix measured again.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/combine/graph.hpp"
#include "core/combine/report.hpp"
#include "core/combine/settings.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/run.hpp"
#include "core/library/manifest.hpp"

namespace varnelle::combine {

// "combine-" and 12 hex digits of the SHA-256 of the output path's text:
// one job per export, whatever its settings.
std::string job_id(const std::filesystem::path& out);

// The saved unfinished job of the same output, settings and inputs, or a new
// queued one of two parts (its work folder wiped), in the output's folder.
jobs::Job job(const Settings& settings);

// Refuses, with a message, a sample that does not start inside a film of
// `film_s` seconds: before 0, at its end or past it.
void check_sample(const Settings& settings, double film_s);

class Parts final : public jobs::Steps {
 public:
  // Reads the settings back (Error::json), fills in the split's music path,
  // and probes the film (which must have a picture, and hold the sample's
  // start) and the voice track.
  explicit Parts(const jobs::Job& job);
  // The measurement, when a sound input it read (film, voice, music) is not
  // the same now.
  std::optional<jobs::Stale> stale(const jobs::Job& job) override;
  void part(std::uint32_t index, jobs::Ctx& ctx) override;

  const Render& render() const { return render_; }

  // Records the export in the film.json of its folder, when there is one,
  // with {settings, report} and its inputs inside that folder, as the render
  // read them (kept in `work`).
  void record(const Report& report, const std::filesystem::path& work) const;
  // The job's closing values: its problems, its output and the closing line.
  void finish(jobs::Ctx& ctx, const Report& report) const;

 private:
  void split(jobs::Ctx& ctx, const std::filesystem::path& work) const;
  // Measures the mix, keeping the hashes of the inputs as `read` before, and
  // drops the report of an export made from an earlier measurement.
  void measure(jobs::Ctx& ctx, const std::filesystem::path& work, const manifest::Hashes& read) const;
  // The hashes of the inputs the measurement reads (film, voice, music), and
  // of the texts only the render reads (the cues beside the voice, the
  // subtitles), named as kept: by name in the export's folder, else by path.
  manifest::Hashes hash_measured() const;
  manifest::Hashes hash_texts() const;
  manifest::Hashes hash_each(const std::vector<std::filesystem::path>& inputs) const;
  // Renders the export onto the output; answers the whole seconds it took.
  std::uint64_t render_export(jobs::Ctx& ctx, const std::filesystem::path& work) const;
  Report report(jobs::Ctx& ctx, const std::filesystem::path& work, std::uint64_t took_s) const;
  // One loudness pass; the statistics end up in `work`/`stats_file` however
  // this ffmpeg hands them over.
  void loudness_pass(jobs::Ctx& ctx, const std::filesystem::path& work, Stats stats,
                     const std::vector<std::string>& args, const std::string& stats_file) const;
  // Whether film.json already records this export with this value.
  bool recorded(const json::Value& value) const;
  // The inputs an export's record names: those that lie in its folder.
  std::vector<std::string> recorded_inputs() const;
  json::Value record_value(const Report& report) const;

  Render render_;
};

}  // namespace varnelle::combine
