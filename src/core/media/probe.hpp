// The media facts ffprobe reports about a file, and their record.
// Every call blocks while ffprobe runs. Thread-safe: probe() has no shared
// state; probe_shared() keeps the last few files' facts behind its own mutex.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace varnelle::ffmpeg {

// What a media file holds, condensed from ffprobe's report. Written with all
// ten keys in this order, an absent value as null.
struct MediaFacts {
  double duration_s = 0;
  std::uint64_t size_bytes = 0;
  std::string container;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> video_codec;
  std::optional<double> fps;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> audio_channels;
  std::optional<std::uint32_t> audio_sample_rate;

  bool operator==(const MediaFacts&) const = default;
};
void to_json(json::Ordered& j, const MediaFacts& facts);
// duration_s, size_bytes and container are required; the rest may be missing or null.
void read_record(const json::Reader& r, MediaFacts& out);

// Runs ffprobe on `file`. Throws Error::missing (no ffprobe), Error::io (it
// cannot start), Error::failed("ffprobe", its trimmed standard error) and
// Error::json (its output is not JSON).
MediaFacts probe(const std::filesystem::path& file);

// Whether ffprobe can read `file` as media: its facts when it finds a
// picture or a sound in it; none when it read the file and found neither,
// refusing it (status 1 with its empty report) or seeing only other streams
// (an MP4 cut off in its index, written last, shows no stream or a lone data
// stream). Throws when ffprobe could not judge the file: Error::missing,
// Error::io (it cannot start), Error::failed("ffprobe", …) when it ended
// otherwise (a signal; 127 or 126, which a loader or a wrapper gives when it
// cannot run), and Error::json when its report is not a JSON object.
std::optional<MediaFacts> probe_media(const std::filesystem::path& file);

enum class Stream { Picture, Sound };

// Whether ffprobe reads a packet of `file`'s first picture stream (covers
// aside) or first sound stream: false when there is none, or when its part
// of the index is lost (an MP4 cut off inside that track's index may still
// show the stream, with its codec and a frame count). ffprobe stops at that
// first packet, so the run costs about what probe()'s does. Throws as
// probe_media() does when ffprobe could not judge the file.
bool reads_samples(const std::filesystem::path& file, Stream stream);

// probe(), shared: callers asking about the same file (same path, size and
// modification time) wait for one ffprobe run and get its facts, which are
// kept for the last 16 files, so the Combine screen's 12 covers of one film
// start one ffprobe, not 12. A failure is not kept: callers that waited for
// a failed run probe again each, and a file that cannot be looked at is
// probed afresh.
MediaFacts probe_shared(const std::filesystem::path& file);

// The facts in an ffprobe JSON report of any shape: members that are missing
// or of another type give the defaults.
MediaFacts facts_from_report(const json::Value& report);

}  // namespace varnelle::ffmpeg
