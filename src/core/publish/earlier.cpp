#include "core/publish/earlier.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/publish/known.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/on_site.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeptNote = "asks-kept.json";

// The failure that ended the job's last run, and when: the first after the
// last line that began a run (a later one is of a run that could not begin).
struct Failure {
  std::string text;
  std::uint64_t at_ms = 0;
};
std::optional<Failure> last_run_failure(const jobs::Job& job) {
  std::optional<Failure> failure;
  for (auto line = job.log_lines.rbegin(); line != job.log_lines.rend(); ++line) {
    if (line->text == "Started" || line->text.starts_with("Resumed at part ")) return failure;
    if (line->text.starts_with("Failed: ")) failure = Failure{line->text.substr(8), line->at * 1000};
  }
  if (failure || !job.error) return failure;
  return Failure{*job.error, job.updated_at * 1000};  // its start was cut from the log
}

bool outcome_unknown(const std::string& failure) {
  return failure.starts_with("The site answered 5") || failure.starts_with("Could not reach the site: ");
}

// The file's hash as the job began with it, else as it is now; none when neither is known.
std::optional<std::string> begun_hash(const fs::path& work, const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  const manifest::Hashes kept = manifest::kept(work);
  if (const auto it = kept.find(file->string()); it != kept.end()) return it->second;
  try {
    return manifest::hash_file(*file);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// `lost`: when that version lost the answer (unix milliseconds).
void ask_episode_again(const jobs::Job& job, const Settings& request, std::uint32_t n, std::uint64_t lost) {
  const fs::path work = job.work_dir();
  std::optional<SeriesMarker> series;
  try {
    series = find_series_marker(work);
  } catch (const Error&) {
    return;  // the part fails on it before it posts anything
  }
  if (!series) return;
  const Episode& episode = request.episodes[n - 1];
  if (!posted_into(request, series->series_id)[n - 1].empty()) return;
  const paid::Shelf shelf = site_shelf(job.dir, request.url);
  const std::string name = episode_asked_name(series->series_id, episode.path);
  if (shelf.has(name)) return;
  const EpisodeMarker asked{episode.path, begun_hash(work, episode.path).value_or(""), series->series_id,
                            episode.title,  true,                                   request.season,
                            {}};
  record_posting_folder(job.dir, request.url);
  write_episode_asked(shelf, name, {asked, "", std::nullopt, std::nullopt, {}, lost});
}

void ask_series_again(const jobs::Job& job, const Settings& request, std::uint64_t lost) {
  const fs::path work = job.work_dir();
  try {
    if (find_series_marker(work) || find_series_asked(work)) return;
  } catch (const Error&) {
    return;  // a marker stands, though it does not read
  }
  if (std::error_code ec; !fs::create_directories(work, ec) && ec) throw Error::io(ec);
  record_posting_folder(job.dir, request.url);
  write_series_asked(work, {std::nullopt,
                            Made{request.series, request.poster, request.banner, begun_hash(work, request.poster),
                                 begun_hash(work, request.banner)},
                            lost});
}

}  // namespace

void settle_earlier_failure(const jobs::Job& job, const Settings& request) {
  const fs::path note = job.work_dir() / kKeptNote;
  std::error_code ec;
  if (fs::exists(note, ec)) return;
  const std::optional<Failure> failure = last_run_failure(job);
  if (job.state == jobs::JobState::Failed && failure && outcome_unknown(failure->text)) {
    const std::uint32_t n = job.parts_done;
    if (n == 0 && !request.series_id && job.note == "Creating the series")
      ask_series_again(job, request, failure->at_ms);
    else if (n >= 1 && n <= request.episodes.size() && job.note == fmt::format("Adding episode {}", n))
      ask_episode_again(job, request, n, failure->at_ms);
  }
  try {
    if (!fs::create_directories(job.work_dir(), ec) && ec) return;
    write_atomic(note, "{}");
  } catch (const Error&) {
    // Without the note, a failure of this version that leaves no ask may be
    // taken for an earlier one's: settled as a lost answer, it posts nothing twice.
  }
}

}  // namespace varnelle::publish
