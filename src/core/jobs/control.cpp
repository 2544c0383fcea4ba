#include "core/jobs/control.hpp"

#include <algorithm>
#include <iterator>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "core/jobs/task.hpp"
#include "core/library/library.hpp"

namespace varnelle::jobs {
namespace fs = std::filesystem;

std::string list_library(const fs::path& library, const std::set<std::string>& running) {
  struct Shown {
    std::uint64_t updated_at;
    std::string record;
  };
  const auto films = manifest::list_films(library);
  std::vector<std::vector<Shown>> by_film(films.size());
  parallel::for_each_index(films.size(), [&](std::size_t i) {
    for (auto& job : list(films[i].dir)) {
      if ((job.state == JobState::Queued || job.state == JobState::Running) && !running.count(job.id)) {
        job.state = JobState::Paused;
        job.note = "Stopped. Resume to continue.";
      }
      by_film[i].push_back({job.updated_at, job.compact()});
    }
  });
  std::vector<Shown> all;
  for (auto& jobs : by_film) std::move(jobs.begin(), jobs.end(), std::back_inserter(all));
  // Stable: equal times keep the films' order, then each film's own.
  std::stable_sort(all.begin(), all.end(), [](const Shown& a, const Shown& b) { return a.updated_at > b.updated_at; });
  std::size_t size = 2;
  for (const auto& shown : all) size += shown.record.size() + 1;
  std::string reply;
  reply.reserve(size);
  reply += '[';
  for (const auto& shown : all) {
    if (reply.size() > 1) reply += ',';
    reply += shown.record;
  }
  reply += ']';
  return reply;
}

void pause(Running& running, const std::string& id) {
  if (!running.pause(id)) throw Error::message("That job is not running.");
}

Job resume(App& app, const fs::path& dir, const std::string& id) {
  Job job = Job::load(Job::path(dir, id));  // Job::path refuses an id that is not a job id
  return spawn(app, std::move(job));
}

void discard(Running& running, const fs::path& dir, const std::string& id) {
  if (running.has(id)) throw Error::message("Pause the job before starting over.");
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  const fs::path file = Job::path(dir, id);
  const Job job = Job::load(file);
  const fs::path work = job.dir / ".work" / id;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(work, ec))) {
    fs::remove_all(work, ec);
    if (ec) throw Error::io(ec);
  }
  if (!fs::remove(file, ec) && ec) throw Error::io(ec);
}

}  // namespace varnelle::jobs
