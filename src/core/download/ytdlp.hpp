// yt-dlp's language for one download: the argument list, the progress lines
// its template makes it print, the note and fraction of such a line, the one
// sentence a failed run becomes, and the streams its info file says it
// joined. All pure, but for modern(), which asks a yt-dlp program what it
// knows once and remembers the answer.
// Thread-safe.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/download/request.hpp"

namespace varnelle::download::ytdlp {

// What yt-dlp prints for each progress report of the download stage: the
// marker word and seven fields (downloaded, total, estimated total, speed,
// seconds left, picture codec, sound codec).
inline constexpr std::string_view kProgressTemplate =
    "download:VARNELLE %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s %(info.vcodec)s %(info.acodec)s";

// Whether the yt-dlp at `program` knows "-t" (its help lists
// "--preset-alias") and "--progress-delta". Older ones (Debian 12 has
// 2023.03.04) get the same download spelled out in options they know.
// Asked once per program file (path and change time); a help run that fails
// counts as old and is asked again next time. A stop kills the help run at
// once and throws Error::paused(); nothing is remembered then.
bool modern(const std::filesystem::path& program, std::stop_token stop = {});

// Where a download goes.
struct Places {
  std::filesystem::path film_dir;
  std::filesystem::path work_dir;  // yt-dlp's partial files, kept for --continue
  std::string stem;
  std::filesystem::path ffmpeg_dir;
};

// The arguments (without the program) that fetch one video into the film
// folder as "<stem>.mp4" (or ".m4a"), with "<stem>.info.json",
// "<stem>.source-thumbnail.jpg" and the captions "<stem>.<code>.srt".
// `modern_ytdlp`: the program knows "-t" and "--progress-delta" (modern()).
std::vector<std::string> download_args(const Settings& settings, const Places& places, bool modern_ytdlp = true);

// One progress line.
struct Progress {
  enum class Stream { Whole, PictureOnly, SoundOnly };
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> eta_s;
  Stream stream = Stream::Whole;
  bool exact = false;  // `total` is the file's size as the site gives it, not an estimate
  bool operator==(const Progress&) const = default;

  // "Sound: 3.2 of 4.8 MB · about 5 seconds left".
  std::string note() const;
  // The part of the job done, not bounded: a picture fills the bar to nine
  // tenths and its separate sound the last tenth; a sound-only job's sound
  // fills it all.
  float fraction(Quality quality) const;
};

// The progress line's facts, or none for any other line.
std::optional<Progress> parse_progress(std::string_view line);

// Lets through at most one progress line per `every` for a yt-dlp that
// cannot space them itself: a line that comes too soon waits, and a newer one
// replaces it; the caller applies what flush() holds when the output ends.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pacer(Clock::duration every) : every_(every) {}
  // The line to apply now, if any.
  std::optional<Progress> offer(const Progress& progress, Clock::time_point now);
  // The line still waiting, if any.
  std::optional<Progress> flush();

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> last_;
  std::optional<Progress> waiting_;
};

// The user's message for a failed run, from its whole standard error.
std::string explain(std::string_view stderr_text);

// The streams yt-dlp says it joined into the file it made, as the info file
// it wrote beside it names the chosen formats ("requested_formats", else the
// top-level "vcodec" and "acodec"): a picture when a video codec other than
// "none" is named, a sound when an audio codec is. Text that is not JSON, or
// names no codec, says neither.
struct Joined {
  bool picture = false;
  bool sound = false;
  bool operator==(const Joined&) const = default;
};
Joined joined_streams(std::string_view info_json);

// A number as whole units: the fraction dropped, a negative or not-a-number
// value 0, a value past the 64-bit range the largest.
std::uint64_t whole_number(double value);

}  // namespace varnelle::download::ytdlp
