/*
 * Cuts a video with one ffmpeg run and turns the segments into numbered chunks with a list. job()
 * stores the settings as JSON in the job, the Parts constructor reads them back and probes the
 * video, and part() does the work. It cuts into the job's work folder, checks the result, removes
 * earlier chunks, then renames the new ones into the output folder and writes the list. Names come
 * from stem() and ext() throughout, which is how a later run finds the chunks it replaces.
 */
#include "core/split/split.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "core/combine/runner.hpp"
#include "core/jobs/task.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/orphans.hpp"

namespace varnelle::split {
namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& path) { return utf8::lossy(path.native()); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether `name` is "<stem> part-<digits>.<ext>".
bool is_earlier_chunk(std::string_view name, const std::string& prefix, const std::string& suffix) {
  // The size test demands at least one character between prefix and suffix, so the two cannot
  // overlap and the subtraction below cannot wrap.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The form kept inside the job. The Parts constructor reads it back through read_record, so the
// keys must stay the same in both.
json::Value to_value(const Settings& s) {
  json::Value v = json::Value::object();
  v["video"] = json::path_text(s.video);
  v["minutes"] = s.minutes;
  v["out_dir"] = json::path_text(s.out_dir);
  return v;
}

}  // namespace

void read_record(const json::Reader& r, Settings& s) {
  // The array form goes by position, in the order the fields are declared.
  if (r.value().is_array()) {
    if (r.size() != 3) r.fail(fmt::format("invalid length {}, expected struct Settings with 3 elements", r.size()));
    s = {r.element(0).as<fs::path>(), r.element(1).as<double>(), r.element(2).as<fs::path>()};
    return;
  }
  r.expect_object("struct Settings");
  s = {r.get<fs::path>("video"), r.get<double>("minutes"), r.get<fs::path>("out_dir")};
}

void to_json(json::Ordered& j, const Settings& s) {
  j = json::Ordered::object();
  j["video"] = json::path_text(s.video);
  j["minutes"] = s.minutes;
  j["out_dir"] = json::path_text(s.out_dir);
}

void read_record(const json::Reader& r, Chunk& c) {
  if (r.value().is_array()) {
    if (r.size() != 3) r.fail(fmt::format("invalid length {}, expected struct Chunk with 3 elements", r.size()));
    c = {r.element(0).as<fs::path>(), r.element(1).as<double>(), r.element(2).as<double>()};
    return;
  }
  r.expect_object("struct Chunk");
  c = {r.get<fs::path>("path"), r.get<double>("start_s"), r.get<double>("duration_s")};
}

void read_record(const json::Reader& r, Chunks& c) {
  if (r.value().is_array()) {
    if (r.size() != 3) r.fail(fmt::format("invalid length {}, expected struct Chunks with 3 elements", r.size()));
    c = {r.element(0).as<fs::path>(), r.element(1).as<double>(), r.element(2).as<std::vector<Chunk>>()};
    return;
  }
  r.expect_object("struct Chunks");
  c = {r.get<fs::path>("source"), r.get<double>("minutes"), r.get<std::vector<Chunk>>("chunks")};
}

void to_json(json::Ordered& j, const Chunk& c) {
  j = json::Ordered::object();
  j["path"] = json::path_text(c.path);
  j["start_s"] = c.start_s;
  j["duration_s"] = c.duration_s;
}

void to_json(json::Ordered& j, const Chunks& c) {
  j = json::Ordered::object();
  j["source"] = json::path_text(c.source);
  j["minutes"] = c.minutes;
  j["chunks"] = json::Ordered::array();
  for (const Chunk& chunk : c.chunks) j["chunks"].push_back(json::Ordered(chunk));
}

std::string stem(const fs::path& video) {
  const std::string s = video.stem().string();
  return s.empty() || !utf8::valid(s) ? "video" : s;
}

std::string ext(const fs::path& video) {
  std::string e = video.extension().string();
  // A name ending in a bare dot has the extension ".", which counts as none.
  if (e.size() <= 1 || !utf8::valid(e)) return "mkv";
  e.erase(0, 1);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

std::string chunk_name(const fs::path& video, std::uint32_t k, std::uint32_t n) {
  // With n = 5 the first chunk is part-01; with n = 120 it is part-001, so the names sort in
  // playing order.
  const std::size_t width = std::max<std::size_t>(std::to_string(n).size(), 2);
  return fmt::format("{} part-{:0{}}.{}", stem(video), k, width, ext(video));
}

fs::path default_out(const fs::path& video) { return video.parent_path() / (stem(video) + " chunks"); }

std::vector<std::pair<double, double>> parse_list(std::string_view csv) {
  std::vector<std::pair<double, double>> pairs;
  while (!csv.empty()) {
    std::string_view line = utf8::take_line(csv);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto last = line.rfind(',');
    // A comma at position 0 is refused as well, since the search below starts at last - 1.
    if (last == std::string_view::npos || last == 0) continue;
    // With a single comma the start field begins at the line's start: "12,30" gives (12, 30), as
    // does "0000.mkv,12,30".
    const auto before = line.rfind(',', last - 1);
    const std::string_view start = line.substr(before == std::string_view::npos ? 0 : before + 1,
                                               last - (before == std::string_view::npos ? 0 : before + 1));
    const auto s = read_float(utf8::trim_ascii(start));
    const auto e = read_float(utf8::trim_ascii(line.substr(last + 1)));
    if (s && e) pairs.emplace_back(*s, *e);
  }
  return pairs;
}

// The minutes are not part of the hash: the same video and folder give the same id whatever the
// chunk length.
std::string job_id(const Settings& settings) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : text_of(settings.video) + "\n" + text_of(settings.out_dir)) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("split-{:016x}", hash);
}

void check_minutes(double minutes) {
  // NaN needs the first test, because NaN * 60 < 1 is false. 0.02 minutes are 1.2 seconds and
  // pass; 0.01 are 0.6 and are refused.
  if (!std::isfinite(minutes) || minutes * 60 < 1)
    throw Error::message("Minutes per chunk must be a number above 0 (one second at least).");
}

jobs::Job job(const Settings& settings) {
  check_minutes(settings.minutes);
  std::error_code ec;
  fs::create_directories(settings.out_dir, ec);
  if (ec) throw Error::io(ec);
  return jobs::Job::resume_or_new(settings.out_dir, job_id(settings), Tool::Split, {settings.video},
                                  to_value(settings), 1);
}

jobs::Job start(App& app, const Settings& settings) {
  check_minutes(settings.minutes);
  return jobs::start(app, settings.out_dir, job_id(settings), [&] { return job(settings); });
}

Chunks open(const fs::path& list) { return json::read<Chunks>(read_bytes(list)); }

Parts::Parts(const jobs::Job& job) {
  json::Document doc{json::Value(job.settings)};
  settings_ = doc.reader().as<Settings>();
  if (!is_file(settings_.video))
    throw Error::message(fmt::format("{} is not there any more. Choose it again.", text_of(settings_.video)));
  duration_s_ = ffmpeg::probe(settings_.video).duration_s;
  // Written as a negation so that NaN is refused along with zero and negative lengths.
  if (!(duration_s_ > 0)) throw Error::message("ffmpeg cannot tell how long this file is, so it cannot be split.");
}

void Parts::part(std::uint32_t, jobs::Ctx& ctx) {
  const fs::path work = ctx.job.work_dir();
  // Orphans are stopped before the folder is wiped, so the wipe does not race a process still
  // writing there. The wipe itself keeps segments of a broken-off run from passing for new ones
  // below.
  ffmpeg::stop_orphans(work);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) throw Error::io(ec);
  fs::create_directories(work, ec);
  if (ec) throw Error::io(ec);

  const std::string extension = ext(settings_.video);
  // ffmpeg expands the percent sign in this pattern, so those in the folder's own path are doubled
  // to stay literal. The list's path is no pattern and is passed as it is.
  const std::string pattern = ffmpeg::doubled_percent(work.string()) + "/%04d." + extension;
  ctx.note("Cutting the video into chunks");
  // Ten minutes become a segment time of "600.000". Timestamps restart in each segment, so a
  // chunk's place in the source can only come from the segment list.
  combine::run_ffmpeg(ctx, work,
                      {"-i", settings_.video.string(), "-map", "0", "-c", "copy", "-f", "segment", "-segment_time",
                       fmt::format("{:.3f}", settings_.minutes * 60), "-reset_timestamps", "1", "-segment_list_type",
                       "csv", "-segment_list", (work / "chunks.csv").string(), pattern},
                      duration_s_);

  const auto pairs = parse_list(read_bytes(work / "chunks.csv"));
  const auto n = static_cast<std::uint32_t>(pairs.size());
  std::vector<fs::path> segments;
  // ffmpeg numbers its segments from 0 and chunk names count from 1: 0000.mkv becomes part-01.
  for (std::uint32_t i = 0; i < n; ++i) segments.push_back(work / fmt::format("{:04}.{}", i, extension));
  // An empty list needs its own test, because all_of over nothing is true.
  if (n == 0 || !std::all_of(segments.begin(), segments.end(), is_file))
    throw Error::message("ffmpeg finished without writing the chunks.");
  ctx.note("Checking each chunk's lengths");

  // Earlier chunks go only now that the new segments exist.
  const std::string prefix = stem(settings_.video) + " part-", suffix = "." + extension;
  // Renaming alone would leave strays: after a run of 12 chunks, one of 8 would keep part-09 to
  // part-12. An entry already gone makes remove() answer false without an error and is passed
  // over.
  for (const fs::path& entry : list_folder(settings_.out_dir))
    if (is_earlier_chunk(utf8::lossy(entry.filename().native()), prefix, suffix) && !fs::remove(entry, ec) && ec)
      throw Error::io(ec);

  Chunks list{settings_.video, settings_.minutes, {}};
  for (std::uint32_t k = 1; k <= n; ++k) {
    const auto [start, end] = pairs[k - 1];
    const fs::path target = settings_.out_dir / chunk_name(settings_.video, k, n);
    // The list's times give the length first, such as 1199.9 - 600.1 = 599.8, and a probed length
    // above 0 replaces it.
    double duration = end - start;
    try {
      const double probed = ffmpeg::probe(segments[k - 1]).duration_s;
      if (probed > 0) duration = probed;
    } catch (const Error&) {
      // The segment list's times stand in for a chunk ffprobe cannot read.
    }
    // The work folder lies under the output folder, so this is a move within it rather than a copy
    // of the data.
    fs::rename(segments[k - 1], target, ec);
    if (ec) throw Error::io(ec);
    list.chunks.push_back({target, start, duration});
  }
  // Written after the last rename, so a failure on the way leaves no new list naming chunks that
  // were not put in place.
  const fs::path list_path = settings_.out_dir / (stem(settings_.video) + ".chunks.json");
  write_atomic(list_path, json::pretty(json::Ordered(list)));

  fs::remove_all(work, ec);  // a leftover work folder is wiped by the next run
  ctx.job.output = list_path;
  ctx.job.log(fmt::format("Wrote {} chunk{}", n, n == 1 ? "" : "s"));
}

}  // namespace varnelle::split
