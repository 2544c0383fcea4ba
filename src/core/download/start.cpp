#include "core/download/start.hpp"

#include <fmt/format.h>
#include <system_error>

#include "base/error.hpp"
#include "core/download/jobs.hpp"
#include "core/jobs/task.hpp"

namespace varnelle::download {
namespace fs = std::filesystem;
using jobs::Job;

void read_record(const json::Reader& r, StartDownload& out) {
  r.expect_object("struct StartDownload");
  out.info = r.get<ytdlp::Info>("info");
  out.choices = read_choices(r);
}

std::vector<Job> start(App app, const StartDownload& req) {
  const fs::path library = settings(app).library_dir;
  std::vector<Job> out;
  for (const Video& video : videos(library, req.info, req.choices)) {
    if (video.done) {
      try {
        app.shell.emit("job://progress", video.done->compact());
      } catch (...) {
        // The page also polls the jobs list; a lost announcement costs nothing.
      }
      out.push_back(*video.done);
      continue;
    }
    // The record and work folder are touched only under the job's hold: a
    // job another studio runs is refused before anything of it changes.
    out.push_back(jobs::start(app, video.dir, video.id, [&video] { return video.build(); }));
  }
  return out;
}

void read_record(const json::Reader& r, ClearPair& out) {
  r.expect_array("a tuple of size 2");
  if (r.size() != 2) r.fail(fmt::format("invalid length {}, expected a tuple of size 2", r.size()));
  out.dir = r.element(0).as<fs::path>();
  out.id = r.element(1).as<std::string>();
}

void clear(const std::vector<ClearPair>& pairs) {
  for (const ClearPair& pair : pairs) {
    // The id names a file and a folder: only a job id may, and only the job
    // whose record says it is that job.
    if (!jobs::is_job_id(pair.id)) continue;
    const fs::path file = Job::path(pair.dir, pair.id);
    Job job;
    try {
      job = Job::load(file);
    } catch (const Error&) {
      continue;
    }
    if (job.id != pair.id || job.state != jobs::JobState::Done || job.tool != Tool::Download) continue;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw Error::io(ec);
    fs::remove_all(job.work_dir(), ec);  // a work folder that will not go is left behind
  }
}

}  // namespace varnelle::download
