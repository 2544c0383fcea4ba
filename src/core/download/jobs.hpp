// Download jobs: one request (the link facts and the user's choices) becomes
// one download job per video, each in a film folder of its own, or finds the
// saved job of an earlier request for the same video and choices.
// Nothing here downloads: only the library's films, job files, new folders
// and their film.json. Blocking file work; takes no lock, so two requests at
// once may each make a folder for one video (only one task runs per id). A
// job's record and work folder are touched only by Video::build, which runs
// while the job's hold is taken, or in a new film before it appears.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/download/info.hpp"
#include "core/download/request.hpp"
#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"

namespace varnelle::download {

// "download-" and 12 hex digits of the SHA-256 of the url, quality, sound
// copy, captions and section; the title, length and rights play no part.
std::string job_id(const Settings& settings);

// True when something, of any kind, stands at `path`.
bool present(const std::filesystem::path& path);

// The message of a request whose rights box is not ticked.
Error rights_refused();

// Makes and saves a new film folder in `library` for a video called `title`:
// the folder named by the tidied title ("Video" when nothing is left, " 2"
// and on when it is taken), its stem the title's slug, both cut at a
// character to leave room in a 255-byte name for what is added to them.
// The folder appears in the library whole, with its film.json and what
// `fill` writes into it (given the folder it is made in), or not at all.
manifest::Film new_film(const std::filesystem::path& library, const std::string& title,
                        const std::function<void(const std::filesystem::path& dir)>& fill = {});

// One video of a request: the film folder that holds its job (a new film's
// when no film held one), the job's id and settings, and the saved job when
// it is done and its file is still there.
struct Video {
  std::filesystem::path dir;
  std::string id;
  json::Value settings;
  std::optional<jobs::Job> done;

  // The saved unfinished job of these settings, or a new queued one
  // (Job::resume_or_new): it rewrites the record and empties the work folder,
  // so it runs only while the job's hold is taken (jobs::track).
  jobs::Job build() const;
};

// The videos of a request, in their order (a playlist's entries, or the one
// video). Refuses a request without rights, a part of a whole playlist, a
// part that does not end after it starts and a video whose link is not one,
// with their messages. Reads the saved records; writes only new films, each
// with its film.json and its queued job, which stay on disk after a failure.
std::vector<Video> videos(const std::filesystem::path& library, const ytdlp::Info& info, const Choices& choices);

}  // namespace varnelle::download
