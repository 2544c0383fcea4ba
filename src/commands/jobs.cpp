// Jobs group: list_jobs, pause_job, resume_job, discard_job, debug_log.
#include "commands/jobs.hpp"

#include <algorithm>
#include <iterator>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/chain/chain.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/task.hpp"
#include "core/library/library.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;
using varnelle::jobs::Job;
using varnelle::jobs::JobState;

namespace jobs {

void sweep_library(App& app) {
  try {
    const auto library = settings(app).library_dir;
    for (const auto& film : manifest::list_films(library)) {
      try {
        varnelle::jobs::mark_interrupted(film.dir);
        chain::mark_interrupted(film.dir);
      } catch (...) {
        // A damaged film must not stop the start.
      }
    }
  } catch (...) {
    // No configuration folder: nothing to sweep.
  }
}

}  // namespace jobs

namespace {

// Every saved job of the library, newest first; one that claims to run but
// has no task is shown paused (the file keeps what it says). Each record is
// written out beside the others; the reply only joins them.
std::string list_jobs(const fs::path& library, const std::set<std::string>& running) {
  struct Shown {
    std::uint64_t updated_at;
    std::string record;
  };
  const auto films = manifest::list_films(library);
  std::vector<std::vector<Shown>> by_film(films.size());
  parallel::for_each_index(films.size(), [&](std::size_t i) {
    for (auto& job : varnelle::jobs::list(films[i].dir)) {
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

// Deletes the job's work folder, then its file. The work folder is the one
// named by the job's own file name, whatever id the file claims, so a
// crafted record cannot point the deletion at another job's folder.
void discard(const fs::path& dir, const std::string& id) {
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

}  // namespace

void register_jobs(Dispatcher& d) {
  d.add("list_jobs", Runs::Async, [](App& app, const Args&) -> Reply {
    const auto library = settings(app).library_dir;
    const auto running = app.running.ids();  // taken once, before any file is read
    return JsonText{blocking([&] { return list_jobs(library, running); })};
  });

  d.add("pause_job", Runs::Sync, [](App& app, const Args& args) -> Reply {
    const auto id = args.get<std::string>("id");
    if (!app.running.pause(id)) throw Error::message("That job is not running.");
    return {};
  });

  d.add("resume_job", Runs::Sync, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<std::string>("dir");
    const auto id = args.get<std::string>("id");
    Job job = Job::load(Job::path(dir, id));  // Job::path refuses an id that is not a job id
    return json::Ordered(varnelle::jobs::spawn(app, std::move(job)));
  });

  d.add("discard_job", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<std::string>("dir");
    const auto id = args.get<std::string>("id");
    if (app.running.has(id)) throw Error::message("Pause the job before starting over.");
    if (!varnelle::jobs::is_job_id(id)) throw Error::message("That is not a job.");
    blocking([&] { discard(dir, id); });
    return {};
  });

  d.add("debug_log", Runs::Sync, [](App&, const Args& args) -> Reply {
    args.get<std::string>("text");  // read and dropped: nothing is logged
    return {};
  });
}

}  // namespace varnelle::commands
