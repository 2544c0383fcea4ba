// The split job: one long video cut into chunks of about N minutes without
// re-encoding (ffmpeg's segment muxer copies every stream and cuts at key
// frames), named "<stem> part-01.<ext>" onwards in an output folder, with a
// chunk list "<stem>.chunks.json" as the job's output. The job lives in its
// output folder (".work/jobs/split-<hex>.json", work folder
// ".work/split-<hex>"), not in a film folder, so neither the jobs list nor
// the start-up sweep sees it. One part: every run cuts the whole video again,
// and earlier chunks of the same stem and extension are replaced only once
// the new segments exist.
// Blocking file and process work; no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/run.hpp"

namespace varnelle::split {

struct Settings {
  std::filesystem::path video;
  double minutes = 0;
  std::filesystem::path out_dir;
};
// An object with all three keys, each once, or an array of the three values.
void read_record(const json::Reader& r, Settings& out);
void to_json(json::Ordered& j, const Settings& settings);

struct Chunk {
  std::filesystem::path path;
  double start_s = 0;
  double duration_s = 0;
};
struct Chunks {
  std::filesystem::path source;
  double minutes = 0;
  std::vector<Chunk> chunks;
};
void read_record(const json::Reader& r, Chunk& out);
void read_record(const json::Reader& r, Chunks& out);
void to_json(json::Ordered& j, const Chunk& chunk);
void to_json(json::Ordered& j, const Chunks& chunks);

// The video's stem, or "video" when it has none or it is not UTF-8.
std::string stem(const std::filesystem::path& video);
// The video's extension in ASCII lower case, or "mkv" when it has none or it is not UTF-8.
std::string ext(const std::filesystem::path& video);
// "<stem> part-<k>.<ext>", k zero-padded to the digits of n, at least 2.
std::string chunk_name(const std::filesystem::path& video, std::uint32_t k, std::uint32_t n);
// "<stem> chunks" beside the video. Creates nothing.
std::filesystem::path default_out(const std::filesystem::path& video);
// The (start, end) seconds of each line of ffmpeg's CSV segment list, taken
// from the line's last two fields (a file name may hold commas); other lines skipped.
std::vector<std::pair<double, double>> parse_list(std::string_view csv);

// "split-" and the 16 hex digits of the 64-bit FNV-1a of "<video>\n<out_dir>".
std::string job_id(const Settings& settings);

// Refuses a chunk length below one second (or not a number) with
// Error::message "Minutes per chunk must be a number above 0 (one second at least).".
void check_minutes(double minutes);

// Checks the minutes, makes `out_dir` (Error::io) and answers the saved
// unfinished job of these settings or a new queued one of one part.
jobs::Job job(const Settings& settings);

// The minutes check, then the job started, or the running split of the
// same video and folder answered untouched.
jobs::Job start(App& app, const Settings& settings);

// Reads a chunk list (Error::io, Error::json); its chunks need not exist.
Chunks open(const std::filesystem::path& list);

class Parts final : public jobs::Steps {
 public:
  // Reads the settings back (Error::json); the video must be a file with a
  // known length (Error::message), as ffprobe tells (its error as it is).
  explicit Parts(const jobs::Job& job);
  void part(std::uint32_t index, jobs::Ctx& ctx) override;

 private:
  Settings settings_;
  double duration_s_ = 0;
};

}  // namespace varnelle::split
