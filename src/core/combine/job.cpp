#include "core/combine/job.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/addons/addons.hpp"
#include "core/combine/runner.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/tool.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

void rename_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw Error::io(ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The folder a path lies in, "." for a bare name.
fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

std::vector<srt::Cue> read_cues(const fs::path& file) { return srt::parse(utf8::lossy(read_bytes(file))); }

// Moves the separated music onto its place. A rename across file systems
// fails; then it is copied beside its place first, so a resumed job never
// takes a half-copied file for a finished split.
void move_music(const fs::path& rest, const fs::path& music) {
  // The copies of splits whose writer was killed in the middle go first.
  remove_abandoned(folder_of(music), [stem = music.stem().native()](std::string_view name) {
    return writer_path_stem(name, "tmp~") == stem;
  });
  std::error_code ec;
  fs::rename(rest, music, ec);
  if (!ec) return;
  copy_whole(rest, music);
}

// How the kept hashes name an input: by its name when it lies in the
// export's folder (as the export's record names it), else by its whole path.
std::string input_key(const fs::path& input, const fs::path& folder) {
  return folder_of(input) == folder ? name(input) : utf8::lossy(input.native());
}

// "<input> has changed since the loudness was measured: measuring again".
std::string remeasure_line(const std::string& input) {
  return fmt::format("{} has changed since the loudness was measured: measuring again", input);
}

}  // namespace

std::string job_id(const fs::path& out) {
  return "combine-" + digest::sha256_hex(utf8::lossy(out.native())).substr(0, 12);
}

jobs::Job job(const Settings& settings) {
  std::vector<fs::path> inputs{settings.video, settings.voice};
  if (settings.music) inputs.push_back(*settings.music);
  if (auto subs = settings.subs_path()) inputs.push_back(*subs);
  return jobs::Job::resume_or_new(settings.out.parent_path(), job_id(settings.out), Tool::Combine, std::move(inputs),
                                  to_value(settings), 2);
}

void check_sample(const Settings& settings, double film_s) {
  if (!settings.sample_from) return;
  const double from = *settings.sample_from;
  if (!(from >= 0 && from < film_s))
    throw Error::message(
        fmt::format("The sample must start inside the film: at 0 s or later, and before its end at {} s.",
                    number(film_s)));
}

Parts::Parts(const jobs::Job& job) {
  json::Document doc{json::Value(job.settings)};
  render_.settings = doc.reader().as<Settings>();
  Settings& s = render_.settings;
  if (s.split_music && !s.music) s.music = split_path(s.video);
  render_.video = ffmpeg::probe(s.video);
  if (!render_.video.video_codec)
    throw Error::message(fmt::format("{} has no picture. Choose the film's video file.", name(s.video)));
  check_sample(s, render_.video.duration_s);
  render_.voice_s = ffmpeg::probe(s.voice).duration_s;
}

void Parts::part(std::uint32_t index, jobs::Ctx& ctx) {
  const fs::path work = ctx.job.work_dir();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw Error::io(ec);

  const Settings& s = render_.settings;
  if (index == 0) {
    if (s.music && s.split_music && !is_file(*s.music)) split(ctx, work);
    const manifest::Hashes now = hash_measured();
    if (is_file(work / "measure.json") && !manifest::changed_since_read(work, now)) {
      ctx.job.log("Using the loudness measured earlier.");
      return;
    }
    measure(ctx, work, now);
    return;
  }

  if (is_file(s.out)) {
    std::optional<std::string> saved;
    try {
      saved = read_bytes(work / "report.json");
    } catch (const Error&) {
      // No report yet: the export is rendered again.
    }
    if (saved) {
      const Report report = json::read<Report>(std::move(*saved));
      ctx.job.log("The export was already written.");
      // A record that failed after report.json was written is made now, so
      // a resumed render never ends done without its record.
      if (!recorded(record_value(report))) record(report, work);
      finish(ctx, report);
      return;
    }
  }
  // Hashed before the render reads them, and kept for a resume that records:
  // an input changed from here on leaves the export out of date. A sound
  // input changed since it was measured is measured again first.
  manifest::Hashes now = hash_measured();
  if (const auto changed = manifest::changed_since_read(work, now)) {
    ctx.job.log(remeasure_line(*changed));
    measure(ctx, work, now);
  }
  now.merge(hash_texts());
  manifest::keep_read(work, now);
  const std::uint64_t took_s = render_export(ctx, work);
  const Report done = report(ctx, work, took_s);
  write_atomic(work / "report.json", json::pretty(json::Ordered(done)));
  record(done, work);
  finish(ctx, done);
}

void Parts::split(jobs::Ctx& ctx, const fs::path& work) const {
  const Settings& s = render_.settings;
  const fs::path original = work / "original.wav";
  ctx.note("Taking the sound out of the video");
  ffmpeg::run({.args = {"-y", "-nostdin", "-v", "error", "-i", s.video.string(), "-vn", "-ac", "2", "-ar", "44100",
                        "-c:a", "pcm_s16le", original.string()}});
  ctx.note("Splitting music and effects from the speech");
  const auto stems = ctx.pause.until([&](std::stop_token stop) {
    return addons::separate(
        original, work / "separate", [&](float f, const std::string&) { ctx.fraction(f); }, stop);
  });
  move_music(stems.second, *s.music);
  std::error_code ignored;
  fs::remove_all(work / "separate", ignored);
  fs::remove(original, ignored);
  ctx.job.log(fmt::format("Music split from the video's sound: {}", name(*s.music)));
}

void Parts::loudness_pass(jobs::Ctx& ctx, const fs::path& work, Stats stats, const std::vector<std::string>& args,
                          const std::string& stats_file) const {
  if (stats == Stats::File) {
    run_ffmpeg(ctx, work, args, render_.span_s());
    return;
  }
  const process::Output out = run_ffmpeg(ctx, work, args, render_.span_s(), Log::Info);
  // No block: no file, and reading the statistics fails as it would.
  if (const auto block = stats_block(out.err)) write_atomic(work / stats_file, *block);
}

std::optional<jobs::Stale> Parts::stale(const jobs::Job& job) {
  const fs::path work = job.work_dir();
  std::optional<std::string> changed;
  try {
    changed = manifest::changed_since_read(work, hash_measured());
  } catch (const Error& e) {
    // An input that cannot be read now proves the measurement of nothing.
    return jobs::Stale{0, fmt::format("An input of the loudness measurement cannot be read now ({}): measuring again",
                                      e.text())};
  }
  if (!changed) return std::nullopt;
  return jobs::Stale{0, remeasure_line(*changed)};
}

manifest::Hashes Parts::hash_measured() const {
  const Settings& s = render_.settings;
  std::vector<fs::path> inputs{s.video, s.voice};
  if (s.music) inputs.push_back(*s.music);
  return hash_each(inputs);
}

manifest::Hashes Parts::hash_texts() const {
  const Settings& s = render_.settings;
  std::vector<fs::path> inputs;
  if (is_file(cues_path(s.voice))) inputs.push_back(cues_path(s.voice));
  if (auto subs = s.subs_path()) inputs.push_back(*subs);
  return hash_each(inputs);
}

manifest::Hashes Parts::hash_each(const std::vector<fs::path>& inputs) const {
  const fs::path folder = folder_of(render_.settings.out);
  manifest::Hashes hashes;
  for (const fs::path& input : inputs) hashes[input_key(input, folder)] = manifest::hash_file(input);
  return hashes;
}

void Parts::measure(jobs::Ctx& ctx, const fs::path& work, const manifest::Hashes& read) const {
  const fs::path measured = work / "measure.json";
  // An earlier measurement, and the report of an export made from it, go
  // before the new read is kept: a measurement cut short leaves none to reuse.
  for (const char* earlier : {"measure.json", "report.json"}) {
    std::error_code ec;
    fs::remove(work / earlier, ec);
    if (ec) throw Error::io(ec);
  }
  manifest::keep_read(work, read);
  ctx.note("Measuring the loudness of the mix");
  const Settings& s = render_.settings;
  const Stats stats = stats_mode(ffmpeg::find_tool("ffmpeg"));
  const std::string filter =
      mix_graph(s, render_.film_has_sound()) + ";" + loudnorm(std::nullopt, "measure.json.part", s.lufs, stats);
  loudness_pass(ctx, work, stats, measure_args(render_, filter, work), "measure.json.part");
  rename_over(work / "measure.json.part", measured);
  const Loudness mix = parse_loudness(read_bytes(measured));
  ctx.job.log(fmt::format("Mix measured at {:.1f} LUFS, peak {:.1f} dBTP", mix.input_i, mix.input_tp));
}

std::uint64_t Parts::render_export(jobs::Ctx& ctx, const fs::path& work) const {
  const auto started = std::chrono::steady_clock::now();
  const Settings& s = render_.settings;
  const Loudness measured = parse_loudness(read_bytes(work / "measure.json"));
  check_picture(render_);
  if (const auto subs = s.subs_path()) {
    const auto from_ms = static_cast<std::uint64_t>(s.sample_from.value_or(0) * 1000);
    const auto length_ms = render_.sample() ? std::optional(static_cast<std::uint64_t>(render_.span_s() * 1000))
                                            : std::nullopt;
    write_atomic(work / "subs.srt", viewer_subs(read_cues(*subs), from_ms, length_ms));
  }
  const Stats stats = stats_mode(ffmpeg::find_tool("ffmpeg"));
  const std::string filter = export_filter(render_, mix_graph(s, render_.film_has_sound()),
                                           loudnorm(measured, "render-stats.json", s.lufs, stats));
  ctx.note(render_.sample() ? "Rendering the 2-minute sample" : "Rendering the export");
  loudness_pass(ctx, work, stats, export_args(render_, filter, work), "render-stats.json");
  rename_over(work / "export.part.mp4", s.out);
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
}

Report Parts::report(jobs::Ctx& ctx, const fs::path& work, std::uint64_t took_s) const {
  const Settings& s = render_.settings;
  Report report;
  report.took_s = took_s;
  report.loudness = parse_loudness(read_bytes(work / "render-stats.json"));
  report.length = length_check(render_.video.duration_s, render_.voice_s, s.offset_ms);

  std::optional<std::vector<srt::Cue>> cues;
  try {
    cues = read_cues(s.subs_path().value_or(cues_path(s.voice)));
  } catch (const Error&) {
    // Without a cue file there is nothing to count or check.
  }
  if (!cues) return report;
  report.cues = static_cast<std::uint32_t>(cues->size());
  report.speakers = speaker_count(*cues);
  if (render_.sample()) return report;

  ctx.note("Checking for lines that run past their cue");
  report.look = overruns(*cues, sounds(silences(s.voice), render_.voice_s));
  if (const auto cast = cast_of(s.voice)) {
    const auto shared = shared_voices(*cues, *cast);
    report.look.insert(report.look.end(), shared.begin(), shared.end());
  }
  report.overruns = static_cast<std::uint32_t>(std::count_if(
      report.look.begin(), report.look.end(), [](const Look& l) { return l.note.find("runs ") != std::string::npos; }));
  return report;
}

json::Value Parts::record_value(const Report& report) const {
  json::Value value = json::Value::object();
  value["settings"] = to_value(render_.settings);
  value["report"] = json::Value(json::Ordered(report));
  return value;
}

bool Parts::recorded(const json::Value& value) const {
  const fs::path folder = folder_of(render_.settings.out);
  if (!is_file(folder / "film.json")) return true;  // nothing to record in
  try {
    const manifest::Film film = manifest::Film::open(folder);
    const auto found = film.manifest.files.find(name(render_.settings.out));
    return found != film.manifest.files.end() && found->second.tool == Tool::Combine &&
           json::same(found->second.settings, value);
  } catch (const Error&) {
    return false;  // recording again says what is wrong with the film
  }
}

std::vector<std::string> Parts::recorded_inputs() const {
  const Settings& s = render_.settings;
  const fs::path folder = folder_of(s.out);
  std::vector<fs::path> candidates{s.video, s.voice};
  // The Khmer cues beside the voice are an input only when they are there:
  // a voice track without them is still a render to record.
  if (is_file(cues_path(s.voice))) candidates.push_back(cues_path(s.voice));
  if (s.music) candidates.push_back(*s.music);
  if (auto subs = s.subs_path()) candidates.push_back(*subs);
  std::vector<std::string> names;
  for (const fs::path& candidate : candidates)
    if (folder_of(candidate) == folder) names.push_back(name(candidate));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void Parts::record(const Report& report, const fs::path& work) const {
  const fs::path folder = folder_of(render_.settings.out);
  if (!is_file(folder / "film.json")) return;
  manifest::Film film = manifest::Film::open(folder);
  film.record_read(name(render_.settings.out), Tool::Combine, record_value(report),
                   manifest::kept_read(work, folder, recorded_inputs()));
}

void Parts::finish(jobs::Ctx& ctx, const Report& report) const {
  ctx.job.problems = static_cast<std::uint32_t>(report.look.size()) + (report.length.matches ? 0 : 1);
  ctx.job.output = render_.settings.out;
  ctx.job.log(fmt::format("Wrote {}: {:.1f} LUFS, peak {:.1f} dBTP ({})", name(render_.settings.out),
                          report.loudness.output_i, report.loudness.output_tp, report.loudness.normalization_type));
}

}  // namespace varnelle::combine
