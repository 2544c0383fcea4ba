// Starting and clearing downloads: the rules of the Download screen's start
// and clear. A start builds one job per video (download::jobs), announces a
// job an earlier request finished instead of running it again, and starts
// the others in order; they then take the download slot one at a time. A
// clear deletes the files of finished download jobs and nothing else.
// Blocking file work; call from a worker.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/download/info.hpp"
#include "core/download/request.hpp"
#include "core/jobs/job.hpp"

namespace varnelle::download {

// What the page sends to start downloads: the link facts it was given and,
// beside them, the five choices.
struct StartDownload {
  ytdlp::Info info;
  Choices choices;
};
// An object; keys other than `info` and the choices are ignored.
void read_record(const json::Reader& r, StartDownload& out);

// The request's jobs, in the order of its videos (download::videos), each
// as the start left it: a done one whose file is there as saved (it gets one
// "job://progress" and no task), one running in this studio as saved, any
// other built under its hold (its saved unfinished job, or a new queued one)
// and started. Throws the refusals and file errors of download::videos
// before anything starts, and the first error of a start, a job another
// studio runs included ("This job is running in another Varnelle
// window."): earlier tasks keep running, later jobs are not started.
std::vector<jobs::Job> start(App app, const StartDownload& req);

// One [film folder, job id] pair of a clear.
struct ClearPair {
  std::filesystem::path dir;
  std::string id;
};
// An array of two strings.
void read_record(const json::Reader& r, ClearPair& out);

// Deletes the job file and work folder of each pair that names a done
// download job: its id a job id, its file loading with that same id. Other
// pairs are skipped without a word. Throws Error::io when a job file cannot
// be removed (the pairs before it stay cleared); a work folder that cannot
// be removed is left.
void clear(const std::vector<ClearPair>& pairs);

}  // namespace varnelle::download
