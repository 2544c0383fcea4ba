// What the page does with saved jobs: list every job of the library, pause,
// resume and discard one. Blocking file work; the registry is the app's.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/running.hpp"

namespace varnelle::jobs {

// Every saved job of the library, newest first (equal times keep the films'
// order, then each film's own). One that claims to run but has no task in
// `running` (by its folder and id) is shown paused, "Stopped. Resume to
// continue."; its file keeps what it says. Never fails for a film that cannot
// be read. Answers the records' compact JSON joined in one array. A record's text is kept from one
// listing to the next while its file stays as it is, so a listing reads and
// writes out only the records that changed.
std::string list_library(const std::filesystem::path& library, const std::set<JobKey>& running);

// Raises the pause flag of the running job `id` of the film folder `dir`;
// "That job is not running." otherwise. Without a folder (as plug-ins may
// ask), the one running job of that id, whatever its folder; when jobs of
// that id run for two films, neither is paused and the answer says to name
// the folder.
void pause(Running& running, const std::optional<std::filesystem::path>& dir, const std::string& id);

// Starts the saved job `id` of `dir` again, or answers it untouched when it
// runs in this studio. Refuses an id that is not a job id, and a job that
// another process holds (hold.hpp) with kRunsElsewhere.
Job resume(App& app, const std::filesystem::path& dir, const std::string& id);

// Deletes the job `id` of `dir` when it is not running: its work folder,
// then its file. The work folder is the one named by the job's own file
// name, whatever id the file claims, so a crafted record cannot point the
// deletion elsewhere. A job that another process holds is refused with
// kRunsElsewhere.
void discard(Running& running, const std::filesystem::path& dir, const std::string& id);

}  // namespace varnelle::jobs
