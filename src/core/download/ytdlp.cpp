/*
 * Turns download settings into a yt-dlp argument list and reads what comes back: progress lines,
 * failure text and the info file. The answer of modern() chooses between the short preset and its
 * spelled-out form, and tells whether yt-dlp can space its own progress lines. Each progress line
 * goes through parse_progress(), may be held back by a Pacer, and then yields a note and a
 * fraction. When a run fails, explain() picks one line of its output and looks for known phrases
 * in it. Only the cache in modern() is shared between calls, and a mutex guards it.
 */
#include "core/download/ytdlp.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/json_lenient.hpp"
#include "base/json_member.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/media/ffmpeg.hpp"
#include "platform/process.hpp"

namespace varnelle::download::ytdlp {
namespace fs = std::filesystem;

namespace {

// What "-t mp4" stands for, for a yt-dlp without "-t"; the "-S" that follows
// it in the list is put in front of this order by yt-dlp, so it still ranks
// first.
constexpr std::array<const char*, 6> kMp4Preset{
    "--merge-output-format", "mp4", "--remux-video", "mp4", "-S", "vcodec:h264,lang,quality,res,fps,hdr:12,acodec:aac"};

// Two spaces in a row give an empty piece, so later fields keep their positions. The result has at
// least one piece even for an empty line, which parse_progress() relies on when it takes the last
// one.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const auto space = line.find(' ', from);
    pieces.push_back(line.substr(from, space == line.npos ? line.npos : space - from));
    if (space == line.npos) return pieces;
    from = space + 1;
  }
}

// Megabytes: one decimal below 10 MB, none from there on.
std::string megabytes(std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1'000'000;
  // The limit is tested on the bytes, before rounding: 9,999,999 still reads "10.0" and 10,000,000
  // reads "10".
  return bytes < 10'000'000 ? fmt::format("{:.1f}", mb) : fmt::format("{:.0f}", mb);
}

// Minutes are rounded to the nearest: 150 seconds gives (150 + 30) / 60 = 3 minutes. Hours begin
// at 5400 seconds, which reads "1.5 hours".
std::string time_left(std::uint64_t eta) {
  if (eta <= 1) return "a second";
  if (eta < 60) return fmt::format("{} seconds", eta);
  if (eta < 5400) return fmt::format("{} minutes", (eta + 30) / 60);
  return fmt::format("{:.1f} hours", static_cast<double>(eta) / 3600);
}

// Phrases must be written in lower case, because explain() looks for them in a lowered copy of the
// line. Both members are views, so they need text that outlives the table, as string literals do.
struct Row {
  std::vector<std::string_view> phrases;
  std::string_view message;
};

// Searched in order: where phrases overlap, the earlier row wins.
const std::vector<Row>& rows() {
  // Narrow phrases have to stay above broad ones. "Sign in to confirm your age" also holds "sign
  // in to confirm", so the age row must come before the bot row; "Unable to download webpage: HTTP
  // Error 403" must reach the 403 row before the general connection row.
  static const std::vector<Row> kRows{
      {{"cannot parse data"},
       "Facebook did not show this video to a signed-out visitor: it is private, for friends or a closed group "
       "only, or deleted. Only public Facebook videos can be downloaded."},
      {{"private video"}, "This video is private. Ask the uploader for a copy or for access, then retry."},
      {{"video unavailable", "this video is unavailable", "has been removed", "no longer available",
        "account associated with this video has been terminated"},
       "This video is no longer available. Check the link plays in a browser; if it does not, it cannot be "
       "downloaded."},
      {{"confirm your age", "age-restricted", "inappropriate for some users"},
       "This video is age-restricted, and YouTube shows it only to signed-in accounts. It cannot be downloaded "
       "here."},
      {{"members-only", "join this channel"}, "This video is for channel members only. It cannot be downloaded here."},
      {{"not a bot", "sign in to confirm"}, "YouTube asked to confirm this is not a bot. Wait an hour, then retry."},
      {{"http error 429", "too many requests"},
       "YouTube is limiting downloads from this computer. Wait an hour, then retry."},
      {{"not available in your country", "geo restrict", "geo-restrict"},
       "This video is blocked in this country. It cannot be downloaded from here."},
      {{"premieres in", "live event will begin", "this live event", "is live"},
       "This is a live stream or premiere that has not ended. Retry once it has finished."},
      {{"copyright"}, "This video was taken down after a copyright claim. It cannot be downloaded."},
      {{"requested format is not available"},
       "That quality is not offered for this video. Choose another quality and add the link again."},
      {{"is not a valid url"}, "That is not a link. Paste the full address, starting with https://."},
      {{"unsupported url"}, "This link is not a video page. Paste the link of the video itself."},
      {{"http error 404", "http error 410"}, "Nothing was found at this link. Check that it opens in a browser."},
      {{"no space left on device"},
       "The disk is full. Free some space, then retry; the download continues where it stopped."},
      {{"ffmpeg not found", "ffprobe and ffmpeg not found", "ffmpeg is not installed"},
       "ffmpeg was not found, so the picture and sound could not be joined. Install ffmpeg, then retry."},
      {{"http error 403"},
       "The video site refused the download (403 Forbidden). This usually means yt-dlp is out of date. Update "
       "yt-dlp (`brew upgrade yt-dlp`), then retry."},
      {{"unable to download", "timed out", "connection", "name resolution", "getaddrinfo", "network is unreachable",
        "incompleteread", "ssl:"},
       "The connection dropped. Check the internet connection, then retry; the download continues where it "
       "stopped."},
  };
  return kRows;
}

// The chosen line without "ERROR:", the "[site] id: " before the reason and
// the full stops after it.
std::string reason(std::string_view line) {
  while (line.starts_with("ERROR:")) line.remove_prefix(6);
  // The space left after "ERROR:" has to go first, or the test for "[" below would miss the site
  // prefix.
  line = utf8::trim(line);
  // "[youtube] abc123: Video gone." becomes "Video gone": the first cut ends after "] ", the
  // second after the next ": ". Without a "] " the line keeps its start.
  if (line.starts_with("[")) {
    if (const auto close = line.find("] ", 1); close != line.npos) {
      line.remove_prefix(close + 2);
      if (const auto colon = line.find(": "); colon != line.npos) line.remove_prefix(colon + 2);
    }
  }
  while (line.ends_with('.')) line.remove_suffix(1);
  return std::string(line);
}

// The program's identity for the cache: its path and change time.
std::pair<std::string, std::int64_t> identity(const fs::path& program) {
  struct stat st {};
  // A program that cannot be examined gets time 0 and still has a usable key. stat follows links,
  // so replacing the target behind an unchanged path normally changes the key.
  const std::int64_t changed = ::stat(program.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
  return {program.string(), changed};
}

}  // namespace

bool modern(const fs::path& program, std::stop_token stop) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::int64_t>, bool> known;
  const auto key = identity(program);
  {
    // The lock covers the lookup only and is released before the help run, so a slow program does
    // not hold up other callers. Two threads may then ask the same program at once; both store
    // their own answer under the same key.
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  process::Output help;
  try {
    help = process::run({program, {"--no-update", "--ignore-config", "--help"}, {}, {}}, stop);
  } catch (const Error& e) {
    // A pause says nothing about the program's age, so it is passed on and not turned into "old".
    if (e.is_paused()) throw;
    return false;  // it will not run: the download reports that itself
  }
  // Returns without storing, so that one failed run does not mark the program as old for the rest
  // of the process.
  if (!help.success()) return false;
  // Both options must be listed, since download_args() uses them together on the strength of this
  // one answer.
  const bool answer = help.out.find("--preset-alias") != std::string::npos &&
                      help.out.find("--progress-delta") != std::string::npos;
  std::lock_guard lock(mutex);
  known[key] = answer;
  return answer;
}

std::vector<std::string> download_args(const Settings& settings, const Places& places, bool modern_ytdlp) {
  const Choices& c = settings.choices;
  // Ignoring the user's configuration keeps its options from changing file names or formats that
  // the caller expects. --newline ends each progress report with a line break, so that it can be
  // read as a line of its own.
  std::vector<std::string> args{"--no-update", "--ignore-config", "--newline"};
  // An older yt-dlp cannot space its lines: the step spaces them itself.
  if (modern_ytdlp) args.insert(args.end(), {"--progress-delta", "0.5"});
  args.insert(args.end(), {"--progress-template", std::string(kProgressTemplate), "--no-playlist", "--continue",
                           "--write-info-json"});
  // The resolution must come after the preset, as a later -S is ranked ahead of an earlier one. It
  // is a preference and not a filter: a video with no 720 version is still downloaded at another
  // size.
  auto mp4 = [&](const char* res) {
    if (modern_ytdlp)
      args.insert(args.end(), {"-t", "mp4"});
    else
      args.insert(args.end(), kMp4Preset.begin(), kMp4Preset.end());
    args.insert(args.end(), {"-S", res});
  };
  switch (c.quality) {
    case Quality::P1080: mp4("res:1080"); break;
    case Quality::P720: mp4("res:720"); break;
    // Tries the best AAC sound first, then the best sound of another codec, then the best single
    // file with both picture and sound, from which -x takes the sound.
    case Quality::Audio: args.insert(args.end(), {"-f", "ba[acodec^=mp4a]/ba/b", "-x", "--audio-format", "m4a"}); break;
  }
  // The patterns accept every regional variant, so several files per language can arrive;
  // tidy_captions() later keeps one of each.
  if (c.captions) args.insert(args.end(), {"--write-subs", "--sub-langs", "en.*,zh.*", "--convert-subs", "srt"});
  // The leading * makes yt-dlp read the value as a range of times; without it, the text would be
  // matched against chapter titles.
  if (c.section)
    args.insert(args.end(), {"--download-sections",
                             fmt::format("*{}-{}", plain_number(c.section->from_s), plain_number(c.section->to_s))});
  args.insert(args.end(), {"--write-thumbnail", "--convert-thumbnails", "jpg"});
  // The stem is a template too: a "%" in it stands for itself.
  const std::string stem = ffmpeg::doubled_percent(places.stem);
  args.insert(args.end(), {"-o", stem + ".%(ext)s", "-o", "thumbnail:" + stem + ".source-thumbnail.%(ext)s"});
  args.insert(args.end(), {"--ffmpeg-location", places.ffmpeg_dir.string()});
  args.insert(args.end(), {"-P", places.film_dir.string(), "-P", "temp:" + places.work_dir.string()});
  // "--" ends the options, so a link that starts with "-" is taken as a link. Nothing but links
  // may follow it.
  args.insert(args.end(), {"--", settings.url});
  return args;
}

// For "VARNELLE 3200000 4800000 NA 900000 5 none mp4a.40.2" the result is 3,200,000 of 4,800,000
// bytes, an exact total, 5 seconds left and a sound-only stream.
std::optional<Progress> parse_progress(std::string_view line) {
  constexpr std::string_view kMarker = "VARNELLE ";
  if (!line.starts_with(kMarker)) return std::nullopt;
  const auto pieces = split_spaces(line.substr(kMarker.size()));
  // Fields are counted from 1, after the marker word. A field past the end of a short line reads
  // as none, not as an error.
  auto field = [&](std::size_t n) -> std::optional<double> {
    return n <= pieces.size() ? read_float(pieces[n - 1]) : std::nullopt;
  };
  auto whole = [&](std::size_t n) -> std::optional<std::uint64_t> {
    if (auto v = field(n)) return whole_number(*v);
    return std::nullopt;
  };
  // The byte count is the one field a report cannot do without; the others may be absent.
  const auto downloaded = field(1);
  if (!downloaded) return std::nullopt;
  Progress p;
  p.downloaded = whole_number(*downloaded);
  p.total = whole(2);
  // Must be set before the estimate is tried on the next line, or an estimated total would pass
  // for an exact one.
  p.exact = p.total.has_value();
  if (!p.total) p.total = whole(3);
  p.eta_s = whole(5);
  // The codecs are the line's last two pieces, counting the marker word.
  const std::string_view sound = pieces.back();
  // With a single piece, the word before it is the marker itself, which matches neither codec test
  // below and leaves the stream Whole.
  const std::string_view picture = pieces.size() >= 2 ? pieces[pieces.size() - 2] : std::string_view("VARNELLE");
  // Only an explicit "none" on one side marks a separate stream. If both are "none", or the
  // picture is "NA" beside a sound of "none", the stream stays Whole.
  if (picture == "none" && sound != "none")
    p.stream = Progress::Stream::SoundOnly;
  else if (sound == "none" && picture != "none" && picture != "NA")
    p.stream = Progress::Stream::PictureOnly;
  return p;
}

// The unit is written once, after the total, and each number is rounded by its own size: "9.5 of
// 120 MB". With no total, only the amount so far is shown.
std::string Progress::note() const {
  std::string text = stream == Stream::SoundOnly ? "Sound: " : "";
  text += total ? fmt::format("{} of {} MB", megabytes(downloaded), megabytes(*total))
                : fmt::format("{} MB", megabytes(downloaded));
  if (eta_s) text += fmt::format(" \u00B7 about {} left", time_left(*eta_s));
  return text;
}

float Progress::fraction(Quality quality) const {
  // A total of 0 is divided as 1, which avoids a division by zero. Without a total the fraction is
  // 0, so a sound stream after a picture stands at 0.9.
  const float x = total ? static_cast<float>(downloaded) / static_cast<float>(std::max<std::uint64_t>(*total, 1)) : 0.0f;
  switch (stream) {
    case Stream::Whole: return x;
    case Stream::PictureOnly: return 0.9f * x;
    case Stream::SoundOnly: return quality == Quality::Audio ? x : 0.9f + 0.1f * x;
  }
  return x;
}

std::optional<Progress> Pacer::offer(const Progress& progress, Clock::time_point now) {
  // With a spacing of 500 ms and lines at 0, 200, 400 and 600 ms, the first passes, the second
  // waits, the third replaces it and the fourth passes. The time moves on only when a line passes,
  // so a run of early lines cannot put off the next one forever.
  if (last_ && now - *last_ < every_) {
    waiting_ = progress;
    return std::nullopt;
  }
  last_ = now;
  // The held line is older than the one now passing; if it stayed, flush() could set the progress
  // back.
  waiting_.reset();
  return progress;
}

// Empties the slot as it returns, so a second call gives none.
std::optional<Progress> Pacer::flush() { return std::exchange(waiting_, std::nullopt); }

std::string explain(std::string_view text) {
  // Each later match overwrites the earlier one, so the last line of each kind is kept. Both are
  // views into the caller's text.
  std::optional<std::string_view> error, other;
  for (std::size_t from = 0; from <= text.size();) {
    const auto nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == text.npos ? text.npos : nl - from);
    if (nl != text.npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ERROR:"))
      error = line;
    else if (!utf8::trim(line).empty() && !line.starts_with("WARNING:"))
      other = line;
    if (nl == text.npos) break;
    from = nl + 1;
  }
  // An ERROR line wins even when other output follows it. Warnings are never chosen, so text made
  // only of warnings gets the fixed sentence below.
  const auto chosen = error ? error : other;
  if (!chosen) return "yt-dlp stopped without saying why. Retry.";
  const std::string lowered = unicode::lower(*chosen);
  for (const Row& row : rows())
    for (std::string_view phrase : row.phrases)
      if (lowered.find(phrase) != std::string::npos) return std::string(row.message);
  // The original line is used here, not the lowered copy, to keep the case of names. reason()
  // drops its closing full stops because this sentence adds one.
  return fmt::format("yt-dlp stopped: {}. Retry; if it keeps failing, update yt-dlp.", reason(*chosen));
}

Joined joined_streams(std::string_view info_json) {
  const json::Value info = json::parse_or_null(info_json);
  // The top level stands in as the only format unless a non-empty list replaces it. The pointers
  // reach into `info`, which must outlive them.
  std::vector<const json::Value*> formats{&info};
  if (const json::Value* requested = json::member(info, "requested_formats");
      requested && requested->is_array() && !requested->empty()) {
    formats.clear();
    for (const json::Value& format : *requested) formats.push_back(&format);
  }
  auto names = [](const json::Value* codec) {
    return codec && codec->is_string() && !codec->get_ref<const std::string&>().empty() &&
           codec->get_ref<const std::string&>() != "none";
  };
  Joined out;
  for (const json::Value* format : formats) {
    // One format naming a codec is enough: a picture-only format beside a sound-only one gives
    // both true.
    out.picture = out.picture || names(json::member(*format, "vcodec"));
    out.sound = out.sound || names(json::member(*format, "acodec"));
  }
  return out;
}

std::uint64_t whole_number(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The limit is 2 to the power 64, which a double holds exactly, unlike the largest 64-bit
  // integer. Converting a value from there on, infinity included, would be undefined, so it is
  // caught before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace varnelle::download::ytdlp
