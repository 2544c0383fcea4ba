// The download step, the one part of a download job: it waits for the
// download slot, fetches the video with yt-dlp into the job's film folder,
// keeps the sound by itself as .m4a when asked, keeps the thumbnail and the
// uploader's English and Chinese captions, and records every saved file in
// film.json. The slot is one permit for the whole process, served first come
// first served, and held until the step ends, so downloads run one at a time;
// a pause at any wait (the slot, yt-dlp, ffmpeg) ends the step at once and
// gives the permit back. A resume runs the whole step again; yt-dlp goes on
// from the partial files it left in the job's work folder, once what an
// earlier run left running there is stopped and a converted file it cut
// short (one ffprobe cannot read) is removed. Those partial files are of the
// video the link served then: the size the site gave each stream is kept
// beside them, and a run that finds the link serving another size (or
// serving nothing past them) stops yt-dlp, removes them and fetches the
// video again from the start. A file yt-dlp
// leaves that ffprobe cannot read as media, or that lacks a stream (or its
// samples) that yt-dlp's info file says it joined, was cut off by a full
// disk: it fails the step and is removed, so that the retry fetches it again.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/download/request.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/run.hpp"
#include "core/media/probe.hpp"

namespace varnelle::download {

class Parts final : public jobs::Steps {
 public:
  // Reads the job's settings; throws Error::json when they do not read.
  explicit Parts(const jobs::Job& job);
  void part(std::uint32_t index, jobs::Ctx& ctx) override;

  const Settings& settings() const { return settings_; }

 private:
  // Runs yt-dlp with its progress shown; throws its failure explained.
  // False, with yt-dlp stopped, when the link no longer serves the video
  // whose partial files an earlier run left.
  bool fetch(jobs::Ctx& ctx, const std::vector<std::string>& args, const std::filesystem::path& program,
             bool paced);
  // The sound-only copy of `video`: its name when there is one, "" when the
  // video has no sound. `known`: the video's facts, when ffprobe told them.
  std::string sound(jobs::Ctx& ctx, const std::filesystem::path& video,
                    const std::optional<ffmpeg::MediaFacts>& known);

  Settings settings_;
};

// Keeps one English ("<stem>.en.srt") and one Chinese ("<stem>.zh.srt")
// caption of those in `film_dir`, the shortest language code of each
// winning (en before en-GB, zh-Hans before zh-Hant), and deletes the other
// captions of those languages. Returns the kept names, in the order kept.
// Throws Error::io when the folder cannot be listed or a file not moved or
// deleted.
std::vector<std::string> tidy_captions(const std::filesystem::path& film_dir, const std::string& stem);

}  // namespace varnelle::download
