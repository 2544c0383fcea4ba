#include "core/download/step.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "core/download/jobs.hpp"
#include "core/download/ytdlp.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/helpers.hpp"
#include "core/media/orphans.hpp"
#include "core/media/probe.hpp"
#include "platform/pausable.hpp"
#include "platform/process.hpp"

namespace varnelle::download {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The download slot: one permit for the whole process, never closed.
pausable::Semaphore& slot() {
  static pausable::Semaphore the_slot(1);
  return the_slot;
}

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(ec);
}

void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw Error::io(ec);
}

// Whether ffprobe judged that the film lacks a stream yt-dlp joined into
// it, or that stream's samples: a full disk may cut the index inside the
// sound track's part, leaving a film that reads as picture only, or with a
// sound that has nothing to play. A check that could not run proves nothing.
bool lacks_joined(const fs::path& file, const ffmpeg::MediaFacts& facts, const ytdlp::Joined& joined) {
  try {
    if (joined.picture && !(facts.video_codec && ffmpeg::reads_samples(file, ffmpeg::Stream::Picture))) return true;
    return joined.sound && !(facts.audio_codec && ffmpeg::reads_samples(file, ffmpeg::Stream::Sound));
  } catch (const Error&) {
    return false;
  }
}

// The facts of the file yt-dlp made; none when ffprobe cannot be asked, as a
// film without facts still plays (the facts are only shown). yt-dlp trusts
// ffmpeg's status when it joins picture and sound, and ffmpeg 5.1 ends with 0
// when a full disk cuts off the index an MP4 ends with. Such a file is
// removed, since yt-dlp would take it as done on the retry, and the step
// fails. It must hold the streams yt-dlp says it joined; when its info file
// names none, a picture or a sound.
std::optional<ffmpeg::MediaFacts> facts_of_download(const fs::path& file, const ytdlp::Joined& joined) {
  std::optional<ffmpeg::MediaFacts> facts;
  try {
    facts = ffmpeg::probe_media(file);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (facts && !lacks_joined(file, *facts, joined)) return facts;
  std::error_code ignored;
  fs::remove(file, ignored);  // one left behind is judged and removed again by the retry
  throw Error::message(fmt::format(
      "yt-dlp finished, but {} cannot be played: it was cut off, most likely because the disk is full. "
      "Free some space, then retry; the download starts again.",
      file.filename().string()));
}

// A converted file left in the work folder by a run the studio's end cut
// short: yt-dlp would take it as finished and fail on it. One that ffprobe
// cannot read as media is removed; a check that could not run proves
// nothing, and the file stays.
void drop_cut_short(const fs::path& file) {
  if (!present(file)) return;
  try {
    if (ffmpeg::probe_media(file)) return;
  } catch (const Error&) {
    return;
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) throw Error::io(ec);
}

// What the info file beside the download says yt-dlp joined; nothing when
// it cannot be read. A sound-only download keeps the sound alone, whatever
// format it came in.
ytdlp::Joined streams_joined(const fs::path& info_file, Quality quality) {
  std::string text;
  try {
    text = read_bytes(info_file);
  } catch (const Error&) {
    return {};
  }
  ytdlp::Joined joined = ytdlp::joined_streams(text);
  if (quality == Quality::Audio) joined.picture = false;
  return joined;
}

// The size the site gave each stream when yt-dlp began fetching it, kept
// beside yt-dlp's partial files of it.
constexpr const char* kSizes = "sizes.json";
using Sizes = std::map<std::string, std::uint64_t>;

std::string stream_name(ytdlp::Progress::Stream stream) {
  switch (stream) {
    case ytdlp::Progress::Stream::PictureOnly: return "picture";
    case ytdlp::Progress::Stream::SoundOnly: return "sound";
    case ytdlp::Progress::Stream::Whole: break;
  }
  return "whole";
}

// None kept, or a file that does not read, counts as no size known.
Sizes read_sizes(const fs::path& work) {
  try {
    return json::read<Sizes>(read_bytes(work / kSizes));
  } catch (const Error&) {
    return {};
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

Parts::Parts(const jobs::Job& job) {
  json::Document doc{json::Value(job.settings)};
  settings_ = doc.reader().as<Settings>();
}

void Parts::part(std::uint32_t, jobs::Ctx& ctx) {
  const Choices& choices = settings_.choices;
  // Before the wait, so a refused job never holds the slot.
  if (!choices.rights) throw rights_refused();
  ctx.note("Waiting for the download before it");
  // Held until the step ends: the copy, the captions and the records too.
  const pausable::Semaphore::Permit permit =
      ctx.pause.until([](std::stop_token stop) { return slot().acquire(stop); });

  create_dirs(ctx.job.work_dir());
  const manifest::Film film = manifest::Film::open(ctx.job.dir);
  const std::string& stem = film.manifest.stem;
  const std::string output = stem + (choices.quality == Quality::Audio ? ".m4a" : ".mp4");
  // yt-dlp joins picture and sound with it: a missing ffmpeg fails before anything is fetched.
  fs::path ffmpeg_dir = ffmpeg::find_tool("ffmpeg").parent_path();
  if (ffmpeg_dir.empty()) ffmpeg_dir = ".";

  // A studio killed during yt-dlp's conversion leaves its ffmpeg writing
  // into the work folder (the parent-death signal reaches only yt-dlp), and
  // the converted file cut short: the run starts from clean files.
  ffmpeg::stop_orphans(ctx.job.work_dir());
  drop_cut_short(ctx.job.work_dir() / output);

  ctx.note("Starting the download");
  const fs::path program = ffmpeg::find_tool("yt-dlp");
  const bool modern = ctx.pause.until([&](std::stop_token stop) { return ytdlp::modern(program, stop); });
  const std::vector<std::string> args =
      ytdlp::download_args(settings_, {film.dir, ctx.job.work_dir(), stem, ffmpeg_dir}, modern);
  const bool fetched_before = present(film.path(output));  // yt-dlp then fetches nothing
  if (!fetch(ctx, args, program, !modern)) {
    // Going on would join bytes of two videos into one film. yt-dlp may
    // have put such a film in place before it was stopped.
    ctx.job.log("The link serves another video than the one this download began with: fetching it from the start");
    if (!fetched_before) {
      std::error_code ec;
      fs::remove(film.path(output), ec);
      if (ec) throw Error::io(ec);
    }
    ctx.job.clear_work({});
    create_dirs(ctx.job.work_dir());
    if (!fetch(ctx, args, program, !modern))
      throw Error::message("The video behind the link changed again while it was fetched. Retry later.");
  }
  if (!present(film.path(output)))
    throw Error::message(fmt::format("yt-dlp finished, but {} is not in the film folder. Retry.", output));
  const std::string info = stem + ".info.json";
  const std::optional<ffmpeg::MediaFacts> facts =
      facts_of_download(film.path(output), streams_joined(film.path(info), choices.quality));

  std::vector<std::string> saved{output, info};
  const std::string thumbnail = stem + ".source-thumbnail.jpg";
  if (present(film.path(thumbnail)))
    saved.push_back(thumbnail);
  else
    ctx.job.log("The video has no thumbnail to save.");
  if (choices.quality != Quality::Audio && choices.audio_too)
    if (std::string copy = sound(ctx, film.path(output), facts); !copy.empty()) saved.push_back(copy);
  if (choices.captions) {
    const std::vector<std::string> kept = tidy_captions(film.dir, stem);
    if (kept.empty()) ctx.job.log("The uploader gave no English or Chinese captions.");
    saved.insert(saved.end(), kept.begin(), kept.end());
  }

  // Changed under the film's lock, so records saved meanwhile are kept.
  manifest::Film recorded = manifest::Film::update(film.dir, [&](manifest::Film& f) {
    f.manifest.source = output;
    f.manifest.facts = facts;
  });
  std::erase_if(saved, [&](const std::string& name) { return !present(film.path(name)); });
  for (const std::string& name : saved) recorded.record(name, Tool::Download, ctx.job.settings, {});
  ctx.job.output = film.path(output);
  ctx.job.log("Saved " + joined(saved));
}

bool Parts::fetch(jobs::Ctx& ctx, const std::vector<std::string>& args, const fs::path& program, bool paced) {
  const process::Command cmd{program, args, {}, {}};
  const fs::path work = ctx.job.work_dir();
  Sizes sizes = read_sizes(work);
  const bool going_on = !sizes.empty();  // partial files of an earlier run lie in the work folder
  // The stream's size as the site gives it now: true while it is the one kept.
  const auto same_size = [&](const ytdlp::Progress& progress) {
    if (!progress.exact || !progress.total) return true;
    const auto [kept, fresh] = sizes.try_emplace(stream_name(progress.stream), *progress.total);
    if (fresh) write_atomic(work / kSizes, json::compact(json::Value(sizes)));
    return kept->second == *progress.total;
  };
  const Quality quality = settings_.choices.quality;
  // An older yt-dlp prints every chunk: at most two lines a second reach the page.
  ytdlp::Pacer pacer(paced ? std::chrono::steady_clock::duration(500ms) : std::chrono::steady_clock::duration(0));
  auto show = [&](const ytdlp::Progress& progress) {
    ctx.job.note = progress.note();
    ctx.fraction(std::clamp(progress.fraction(quality), 0.0f, 1.0f));
  };
  using Ended = std::optional<process::Output>;  // none: stopped for another video
  const Ended done = ctx.pause.until([&](std::stop_token stop) -> Ended {
    // Dropping the child (a pause, a failure, another video) kills yt-dlp;
    // its standard error is drained while its output is read.
    process::Child child = process::Child::start(cmd);
    child.close_stdin();
    while (auto line = child.read_line(stop)) {
      if (auto progress = ytdlp::parse_progress(*line)) {
        if (!same_size(*progress)) return std::nullopt;
        if (auto now = pacer.offer(*progress, std::chrono::steady_clock::now())) show(*now);
      } else if (std::string text = utf8::lossy(*line); !utf8::trim(text).empty()) {
        ctx.job.log(std::move(text));
      }
    }
    if (auto last = pacer.flush()) show(*last);
    return child.wait(stop);
  });
  if (!done) return false;
  if (done->success()) return true;
  // Asked to go on from the partial files, the site had nothing past them:
  // the video it serves now is shorter than the one they are of.
  if (going_on && done->err.find("Did not get any data blocks") != std::string::npos) return false;
  throw Error::message(ytdlp::explain(done->err));
}

std::string Parts::sound(jobs::Ctx& ctx, const fs::path& video, const std::optional<ffmpeg::MediaFacts>& known) {
  std::string name = video.filename().string();
  if (name.ends_with(".mp4")) name.resize(name.size() - 4);
  name += ".m4a";
  const fs::path target = video.parent_path() / name;
  if (present(target)) return name;
  // Facts ffprobe could not tell are asked for again, and its failure fails the step.
  const ffmpeg::MediaFacts facts = known ? *known : ffmpeg::probe(video);
  if (!facts.audio_codec) {
    ctx.job.log("The video has no sound, so no .m4a was saved.");
    return "";
  }
  ctx.note("Saving the sound by itself");
  fs::path partial = target;
  partial += ".part";
  // AAC is copied as it is; anything else becomes AAC.
  const ffmpeg::Run copy{.args = {"-y", "-nostdin", "-v", "error", "-i", video.string(), "-vn", "-sn", "-dn", "-c:a",
                                  *facts.audio_codec == "aac" ? "copy" : "aac", "-f", "mp4", partial.string()}};
  ctx.pause.until([&](std::stop_token stop) { return ffmpeg::run(copy, stop); });
  move_file(partial, target);
  return name;
}

std::vector<std::string> tidy_captions(const fs::path& film_dir, const std::string& stem) {
  const std::string prefix = stem + ".";
  std::vector<std::string> names;
  for (const fs::path& entry : list_folder(film_dir)) {
    std::string name = entry.filename().string();
    if (!utf8::valid(name)) continue;
    if (name.starts_with(prefix) && name.ends_with(".srt") && name.size() > prefix.size() + 4)
      names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });

  std::vector<std::string> kept;
  for (const std::string& name : names) {
    const std::string code = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    std::string lang;
    if (code == "en" || code.starts_with("en-"))
      lang = "en";
    else if (code == "zh" || code.starts_with("zh-"))
      lang = "zh";
    else
      continue;  // another language: left as it is
    const std::string target = prefix + lang + ".srt";
    if (std::find(kept.begin(), kept.end(), target) != kept.end()) {
      std::error_code ec;
      fs::remove(film_dir / name, ec);
      if (ec) throw Error::io(ec);
      continue;
    }
    if (name != target) move_file(film_dir / name, film_dir / target);
    kept.push_back(target);
  }
  return kept;
}

}  // namespace varnelle::download
