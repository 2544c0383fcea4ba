#include "core/jobs/control.hpp"

#include <fcntl.h>
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/file_cache.hpp"
#include "base/json_array.hpp"
#include "base/parallel.hpp"
#include "core/jobs/hold.hpp"
#include "core/jobs/task.hpp"
#include "core/library/library.hpp"

namespace varnelle::jobs {
namespace fs = std::filesystem;

namespace {

// A job file as the jobs list shows it, kept by the cache below: the compact
// record, and for a record that claims to run, the one shown when no task
// runs it.
struct Listed {
  std::string id;
  std::uint64_t updated_at = 0;
  std::string text;
  std::optional<std::string> stopped;
  std::optional<Error> unwritable;  // the writer's error, which fails the whole list
};

// Throws Error::json for what is not a job record.
Listed read_listed(std::string bytes, const fs::path& film_dir) {
  Job job = Job::read(std::move(bytes), film_dir);
  Listed out{job.id, job.updated_at, {}, std::nullopt, std::nullopt};
  try {
    out.text = job.compact();
    if (job.state == JobState::Queued || job.state == JobState::Running) {
      job.state = JobState::Paused;
      job.note = "Stopped. Resume to continue.";
      out.stopped = job.compact();
    }
  } catch (const Error& e) {
    out.unwritable = e;
  }
  return out;
}

// Every job file of the library as last listed: the page asks for the whole
// list every two seconds, and almost every file is as it was.
file_cache::Cache<Listed>& listed_jobs() {
  static file_cache::Cache<Listed> cache;
  return cache;
}

struct Shown {
  std::uint64_t updated_at;
  std::shared_ptr<const Listed> job;
  const fs::path* film_dir;
  const std::string& text(const std::set<JobKey>& running) const {
    return job->stopped && !running.count({*film_dir, job->id}) ? *job->stopped : job->text;
  }
};

// The names in each film's job folder as last read.
file_cache::Folders& job_folders() {
  static file_cache::Folders folders;
  return folders;
}

// The readable job files of a listed film (a folder path that ends in its
// name), in the folder's order.
std::vector<Shown> film_jobs(file_cache::Cache<Listed>& cache, file_cache::Folders& folders,
                             const fs::path& film_dir) {
  std::vector<Shown> shown;
  std::string key = film_dir.native() + "/.work/jobs";
  const auto entries = folders.get(key);
  if (!entries) return shown;
  const auto read = [&](std::string bytes) {
    // The folder as Job::load makes it from a file's path.
    return read_listed(std::move(bytes), fs::path(film_dir.native() + "/.work/jobs").parent_path().parent_path());
  };
  key += '/';
  const std::size_t folder_size = key.size();
  for (const auto& entry : *entries) {
    key.resize(folder_size);
    key += entry.name;
    // Anything that is not a job record is left out of the list.
    auto job = cache.get(AT_FDCWD, key.c_str(), key, read);
    if (!job) continue;
    if (job->unwritable) throw *job->unwritable;
    shown.push_back({job->updated_at, std::move(job), &film_dir});
  }
  return shown;
}

}  // namespace

std::string list_library(const fs::path& library, const std::set<JobKey>& running) {
  const auto films = manifest::listed_films(library);
  auto& cache = listed_jobs();
  auto& folders = job_folders();
  const auto pass = cache.start_pass();
  const auto folders_pass = folders.start_pass();
  std::vector<std::vector<Shown>> by_film(films.size());
  parallel::for_each_index(films.size(),
                           [&](std::size_t i) { by_film[i] = film_jobs(cache, folders, films[i].dir); });
  cache.forget_unused_since(pass);
  folders.forget_unused_since(folders_pass);

  std::vector<Shown> all;
  for (auto& jobs : by_film) std::move(jobs.begin(), jobs.end(), std::back_inserter(all));
  // Stable: equal times keep the films' order, then each folder's own, as
  // sorting each film's jobs first and then all of them would.
  std::stable_sort(all.begin(), all.end(), [](const Shown& a, const Shown& b) { return a.updated_at > b.updated_at; });
  std::vector<std::string_view> texts;
  texts.reserve(all.size());
  for (const auto& shown : all) texts.push_back(shown.text(running));
  return json::array_text(texts);
}

void pause(Running& running, const std::optional<fs::path>& dir, const std::string& id) {
  constexpr const char* kNotRunning = "That job is not running.";
  if (dir) {
    if (!running.pause({*dir, id})) throw Error::message(kNotRunning);
    return;
  }
  const std::vector<JobKey> found = running.with_id(id);
  if (found.size() > 1)
    throw Error::message("Jobs of this id run for more than one film. Name the film's folder to pause one.");
  if (found.empty() || !running.pause(found.front())) throw Error::message(kNotRunning);
}

Job resume(App& app, const fs::path& dir, const std::string& id) {
  Job job = Job::load(Job::path(dir, id));  // Job::path refuses an id that is not a job id
  return spawn(app, std::move(job));
}

void discard(Running& running, const fs::path& dir, const std::string& id) {
  if (running.has({dir, id})) throw Error::message("Pause the job before starting over.");
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  const fs::path file = Job::path(dir, id);
  const Job job = Job::load(file);
  // Another studio's running job keeps its files; held while they go, so
  // that no studio starts it meanwhile.
  const std::optional<FileLock> hold = take_hold(dir, id);
  if (!hold) throw Error::message(kRunsElsewhere);
  const fs::path work = job.dir / ".work" / id;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(work, ec))) {
    fs::remove_all(work, ec);
    if (ec) throw Error::io(ec);
  }
  if (!fs::remove(file, ec) && ec) throw Error::io(ec);
}

}  // namespace varnelle::jobs
