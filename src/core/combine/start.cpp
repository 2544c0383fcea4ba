/*
 * Reports what the chosen input files hold and guards the start of a render. inputs serves a
 * screen that is still choosing, so an Error from reading or probing a file becomes an empty
 * field, while check_start and check_out throw a message at the first broken rule. start runs
 * those checks and only then hands the work to jobs::start. read_record and to_json carry the
 * paths in and the facts out as JSON.
 */
#include "core/combine/start.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/addons/addons.hpp"
#include "core/combine/graph.hpp"
#include "core/combine/job.hpp"
#include "core/combine/report.hpp"
#include "core/jobs/task.hpp"
#include "core/library/film_names.hpp"
#include "core/media/srt.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

// Gives the same empty result for no chosen file and for a probe that threw an Error, so a caller
// cannot tell the two apart.
std::optional<ffmpeg::MediaFacts> probed(const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  try {
    return ffmpeg::probe(*file);
  } catch (const Error&) {
    return std::nullopt;  // the screen shows the file as not playable
  }
}

void check_file(const fs::path& file) {
  // With an error_code the lookup does not throw, so a path that cannot be examined gets the same
  // message as a missing file or a folder.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw Error::message(fmt::format("{} is not there any more. Choose it again.", utf8::lossy(file.native())));
}

}  // namespace

void read_record(const json::Reader& r, InputPaths& p) {
  using Path = std::optional<fs::path>;
  if (r.value().is_array()) {
    // Only the place tells the four paths apart, so a shorter array is refused rather than filled
    // up with none.
    if (r.size() != 4) r.fail(fmt::format("invalid length {}, expected struct InputPaths with 4 elements", r.size()));
    p = {r.element(0).as<Path>(), r.element(1).as<Path>(), r.element(2).as<Path>(), r.element(3).as<Path>()};
    return;
  }
  r.expect_object("struct InputPaths");
  p = {r.get_optional<fs::path>("video"), r.get_optional<fs::path>("voice"), r.get_optional<fs::path>("music"),
       r.get_optional<fs::path>("subs")};
}

void to_json(json::Ordered& j, const SubsFacts& facts) {
  j = json::Ordered::object();
  j["cues"] = facts.cues;
  j["speakers"] = facts.speakers;
}

void to_json(json::Ordered& j, const Inputs& in) {
  j = json::Ordered::object();
  j["video"] = json::or_null(in.video);
  j["voice"] = json::or_null(in.voice);
  j["music"] = json::or_null(in.music);
  j["subs"] = json::or_null(in.subs);
  j["can_burn"] = in.can_burn;
}

Inputs inputs(const InputPaths& paths) {
  Inputs in;
  if (paths.subs) {
    // Caught here so that a bad subtitle file leaves only subs empty and the media files are still
    // probed.
    try {
      const auto cues = srt::parse(utf8::lossy(read_bytes(*paths.subs)));
      in.subs = SubsFacts{static_cast<std::uint32_t>(cues.size()), speaker_count(cues)};
    } catch (const Error&) {
      // An unreadable subtitle file shows as none.
    }
  }
  in.video = probed(paths.video);
  in.voice = probed(paths.voice);
  in.music = probed(paths.music);
  in.can_burn = can_burn();
  return in;
}

void check_start(const Settings& settings) {
  check_file(settings.video);
  // A film ffprobe cannot read fails its job, before any part, with the probe's error.
  if (settings.sample_from)
    if (const auto video = probed(settings.video)) check_sample(settings, video->duration_s);
  check_file(settings.voice);
  if (settings.music) check_file(*settings.music);
  if (settings.split_music && !settings.music) {
    std::error_code ec;
    // A split file that already exists is enough; the add-on's status is asked only when there is
    // none.
    if (!fs::is_regular_file(split_path(settings.video), ec) && !addons::status().installed)
      throw Error::message("Install the offline add-on in Settings first, to split the music from the video's sound.");
  }
  check_out(settings);
}

void check_out(const Settings& settings) {
  const fs::path folder = settings.out.parent_path();
  std::error_code ec;
  // Without a film.json the folder records no source that could be overwritten, so the output
  // passes.
  if (!fs::is_regular_file(folder / "film.json", ec)) return;
  // A film.json that does not read cannot tell the source apart, so its error refuses.
  const manifest::Film film = manifest::Film::open(folder);
  if (manifest::is_source(film, name(settings.out)))
    throw manifest::over_source(film, settings.sample_from ? "The 2-minute sample" : "The export");
}

jobs::Job start(App& app, const Settings& settings) {
  check_start(settings);
  // A running job of this output is answered as it is saved; nothing is rebuilt under it.
  return jobs::start(app, settings.out.parent_path(), job_id(settings.out), [&] { return job(settings); });
}

}  // namespace varnelle::combine
