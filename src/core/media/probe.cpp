/*
 * Runs ffprobe and condenses its JSON report into MediaFacts. probe(), probe_media() and
 * reads_samples() differ in what they make of the way a run ends: probe() throws unless it
 * succeeded, while the other two go through judged_report(), which tells a refused file from a run
 * that says nothing about the file. facts_from_report() does the condensing and needs no process.
 * probe_shared() stands in front of probe() with a short list of futures behind a mutex, so that
 * callers at the same moment share one run.
 */
#include "core/media/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "core/media/helpers.hpp"
#include "platform/process.hpp"

namespace varnelle::ffmpeg {
namespace fs = std::filesystem;

namespace {

// A float cut to an unsigned integer: fraction dropped, saturating, NaN as 0.
template <class U>
U saturate(double value) {
  // Casting a double that is outside the target's range is undefined, so both ends are settled
  // before the cast. The test is >= because the largest 64-bit value rounds up to 2^64 as a
  // double, and that number itself must not reach the cast.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(value);
}

using json::member;

// A null pointer stands for an absent member, here and in the readers below, so the result of
// member() can be passed straight in.
std::optional<std::string> text_of(const json::Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Only an unsigned JSON number counts; a string, a negative or a fractional number gives none.
std::optional<std::uint32_t> whole_u32(const json::Value* v) {
  if (v && v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

// ffprobe writes the duration as text, such as "12.480000"; a plain number is taken too. Text that
// does not read as a number gives 0, the same as no duration.
double duration_of(const json::Value* v) {
  if (!v) return 0;
  if (v->is_string()) return read_float(v->get_ref<const std::string&>()).value_or(0);
  if (v->is_number()) return v->get<double>();
  return 0;
}

std::uint64_t size_of(const json::Value* v) {
  if (!v) return 0;
  if (v->is_string()) {
    auto f = read_float(v->get_ref<const std::string&>());
    return f ? saturate<std::uint64_t>(*f) : 0;
  }
  // Tested before the general number case, so that a whole number does not pass through a double,
  // which is exact only up to 2^53.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number()) return saturate<std::uint64_t>(v->get<double>());
  return 0;
}

std::optional<std::uint32_t> sample_rate_of(const json::Value* v) {
  if (!v) return std::nullopt;
  std::optional<double> f;
  if (v->is_string()) f = read_float(v->get_ref<const std::string&>());
  else if (v->is_number()) f = v->get<double>();
  if (!f) return std::nullopt;
  return saturate<std::uint32_t>(*f);
}

// The rate comes as a fraction: "30000/1001" gives about 29.97. "0/0", ffprobe's form for an
// unknown rate, gives none.
std::optional<double> fps_of(const json::Value* v) {
  auto text = text_of(v);
  if (!text) return std::nullopt;
  auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto num = read_float(std::string_view(*text).substr(0, slash));
  auto den = read_float(std::string_view(*text).substr(slash + 1));
  // Written as !(den > 0) so that a NaN is refused along with zero and negative values; den <= 0
  // would let it through.
  if (!num || !den || !(*den > 0)) return std::nullopt;
  return *num / *den;
}

// ffprobe lists a cover image as a video stream and marks it with attached_pic 1. A stream without
// that mark counts as real video.
bool is_attached_picture(const json::Value& stream) {
  const json::Value* disposition = member(stream, "disposition");
  if (!disposition) return false;
  const json::Value* attached = member(*disposition, "attached_pic");
  return attached && attached->is_number_integer() && attached->get<std::int64_t>() == 1;
}

}  // namespace

void to_json(json::Ordered& j, const MediaFacts& f) {
  j = json::Ordered::object();
  j["duration_s"] = f.duration_s;
  j["size_bytes"] = f.size_bytes;
  j["container"] = f.container;
  j["width"] = json::or_null(f.width);
  j["height"] = json::or_null(f.height);
  j["video_codec"] = json::or_null(f.video_codec);
  j["fps"] = json::or_null(f.fps);
  j["audio_codec"] = json::or_null(f.audio_codec);
  j["audio_channels"] = json::or_null(f.audio_channels);
  j["audio_sample_rate"] = json::or_null(f.audio_sample_rate);
}

// The keys must stay the same as those to_json() writes, or records already saved can no longer be
// read.
void read_record(const json::Reader& r, MediaFacts& out) {
  r.expect_object("struct MediaFacts");
  out.duration_s = r.get<double>("duration_s");
  out.size_bytes = r.get<std::uint64_t>("size_bytes");
  out.container = r.get<std::string>("container");
  out.width = r.get_optional<std::uint32_t>("width");
  out.height = r.get_optional<std::uint32_t>("height");
  out.video_codec = r.get_optional<std::string>("video_codec");
  out.fps = r.get_optional<double>("fps");
  out.audio_codec = r.get_optional<std::string>("audio_codec");
  out.audio_channels = r.get_optional<std::uint32_t>("audio_channels");
  out.audio_sample_rate = r.get_optional<std::uint32_t>("audio_sample_rate");
}

MediaFacts facts_from_report(const json::Value& report) {
  MediaFacts facts;
  if (const json::Value* format = member(report, "format")) {
    facts.duration_s = duration_of(member(*format, "duration"));
    facts.size_bytes = size_of(member(*format, "size"));
    facts.container = text_of(member(*format, "format_name")).value_or("");
  }
  const json::Value* streams = member(report, "streams");
  // Without a list of streams the format's facts are still returned, with the stream fields left
  // empty.
  if (!streams || !streams->is_array()) return facts;
  bool have_video = false, have_audio = false;
  for (const json::Value& stream : *streams) {
    auto codec = text_of(member(stream, "codec_name"));
    auto type = text_of(member(stream, "codec_type"));
    if (type == "video" && !have_video) {
      // Skipped before have_video is set, so a cover listed ahead of the film does not take its
      // place. A song with a cover ends up with no video fields at all.
      if (is_attached_picture(stream)) continue;
      have_video = true;
      facts.video_codec = codec;
      facts.width = whole_u32(member(stream, "width"));
      facts.height = whole_u32(member(stream, "height"));
      facts.fps = fps_of(member(stream, "avg_frame_rate"));
    } else if (type == "audio" && !have_audio) {
      have_audio = true;
      facts.audio_codec = codec;
      facts.audio_channels = whole_u32(member(stream, "channels"));
      facts.audio_sample_rate = sample_rate_of(member(stream, "sample_rate"));
    }
  }
  return facts;
}

namespace {

process::Output run_ffprobe(std::vector<std::string> args) {
  return process::run({find_tool("ffprobe"), std::move(args), {}, {}});
}

// "-v error" keeps the banner and notices off standard error, so the text ffprobe_failed() passes
// on holds only what went wrong.
process::Output run_ffprobe(const fs::path& file) {
  return run_ffprobe({"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()});
}

Error ffprobe_failed(const process::Output& out) {
  return Error::failed("ffprobe", std::string(utf8::trim_ascii(out.err)));
}

}  // namespace

MediaFacts probe(const fs::path& file) {
  const process::Output out = run_ffprobe(file);
  // Checked before parsing, so that a failed run is reported in ffprobe's own words and not as a
  // JSON error.
  if (!out.success()) throw ffprobe_failed(out);
  return facts_from_report(json::parse(out.out));
}

namespace {

// ffprobe's report on a file it read and judged; none when it refused the
// file. ffprobe 5.1 judges with status 0 and its report, or status 1 and an
// empty report ("{}") when the file is no media it knows. Any other end says
// nothing of the file, and throws: a signal (killed), 127 (the loader misses
// a library), 126 (not allowed to run), a report that is not a JSON object.
std::optional<json::Value> judged_report(const process::Output& out) {
  if (!out.exit_code || (*out.exit_code != 0 && *out.exit_code != 1)) throw ffprobe_failed(out);
  // Parsed before status 1 is accepted as a refusal: a program that ends with 1 but prints no JSON
  // object throws here and does not pass for a verdict on the file.
  json::Value report = json::parse(out.out);
  if (!report.is_object()) throw Error::json("ffprobe's report is not an object");
  if (!out.success()) return std::nullopt;
  return report;
}

}  // namespace

std::optional<MediaFacts> probe_media(const fs::path& file) {
  const std::optional<json::Value> report = judged_report(run_ffprobe(file));
  if (!report) return std::nullopt;
  MediaFacts facts = facts_from_report(*report);
  // A stream counts through its codec name, so one listed without a name does not make the file
  // media. Covers were already passed over, so a file holding nothing but a cover gives none.
  if (!facts.video_codec && !facts.audio_codec) return std::nullopt;
  return facts;
}

// The capital V in "V:0" leaves covers out, as is_attached_picture() does for the facts, and
// "%+#1" ends the reading after one packet.
bool reads_samples(const fs::path& file, Stream stream) {
  // Packets, not the frame count probe() sees: that count comes from one
  // table of the track's index, and stays when a cut loses the tables that
  // place the samples. Reading stops at the stream's first packet.
  const std::optional<json::Value> report = judged_report(
      run_ffprobe({"-v", "error", "-select_streams", stream == Stream::Picture ? "V:0" : "a:0", "-read_intervals",
                   "%+#1", "-count_packets", "-show_entries", "stream=nb_read_packets", "-print_format", "json",
                   file.string()}));
  if (!report) return false;
  const json::Value* streams = member(*report, "streams");
  if (!streams || !streams->is_array() || streams->empty()) return false;
  // ffprobe writes the count as text, which size_of() reads as well as a number. A missing count
  // becomes 0 and so false.
  return size_of(member(streams->front(), "nb_read_packets")) > 0;
}

namespace {

// The facts of the last few files probed through probe_shared, newest first.
class SharedProbes {
 public:
  // A file that was written to again differs in size or time, so its old entry no longer matches
  // and drops off the end as newer ones arrive.
  struct Key {
    std::string path;
    off_t size;
    timespec mtime;
    bool operator==(const Key& o) const {
      return path == o.path && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };

  // The first caller for a key enters an unfinished future and runs ffprobe; later ones find the
  // entry and wait on it. The mutex guards the list alone and is released before any wait or run,
  // so callers for other files are not held up and forget() can lock it again.
  MediaFacts get(const Key& key, const fs::path& file) {
    std::unique_lock lock(mutex_);
    const auto found = std::ranges::find(entries_, key, &Entry::key);
    if (found != entries_.end()) {
      // Copied while the lock is held, since another thread may drop the entry as soon as it is
      // released. The copy keeps the shared result alive.
      std::shared_future<std::optional<MediaFacts>> facts = found->facts;
      lock.unlock();
      // A failed run hands out no error object to share between threads: each caller hears its own.
      if (std::optional<MediaFacts> got = facts.get()) return *got;
      return probe(file);
    }
    std::promise<std::optional<MediaFacts>> run;
    entries_.push_front({key, run.get_future().share()});
    // The oldest entry goes, even if its run is not finished: its waiters hold their own copies of
    // the future. A lookup does not move an entry forward, so age counts from the start of its
    // run.
    if (entries_.size() > kKept) entries_.pop_back();
    lock.unlock();
    try {
      MediaFacts facts = probe(file);
      run.set_value(facts);
      return facts;
    } catch (...) {
      // Forgotten before the waiters are let go, so a caller arriving after the failure finds no
      // entry and starts a new run. The promise still needs a value: without one the waiters would
      // get a broken-promise exception.
      forget(key);
      run.set_value(std::nullopt);
      throw;
    }
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Entry {
    Key key;
    std::shared_future<std::optional<MediaFacts>> facts;  // none: that run failed
  };

  void forget(const Key& key) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  }

  std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace

MediaFacts probe_shared(const fs::path& file) {
  // One list for the whole process, made on the first call; the language makes sure that only one
  // thread builds it.
  static SharedProbes probes;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return probe(file);  // ffprobe words the failure
  // The path is compared as it was given, so two spellings of one file get an entry each.
  return probes.get({file.string(), st.st_size, st.st_mtim}, file);
}

}  // namespace varnelle::ffmpeg
