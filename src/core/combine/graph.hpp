// The render's two ffmpeg passes over one mix: a measuring pass that only
// reads the mix's loudness, and the export that normalises it linearly with
// what was measured and writes the MP4. Here: the audio filter graph, the
// loudness filter of both passes and the reading of its statistics, the
// argument lists after the runner's own, and what the installed ffmpeg can
// do (burn subtitles; write loudnorm's statistics to a file).
// Pure functions but for can_burn() and stats_mode(), which run ffmpeg.
// Thread-safe; stats_mode() keeps a process-wide cache under its own mutex.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/combine/settings.hpp"
#include "core/media/probe.hpp"

namespace varnelle::combine {

// One render as both passes see it: the settings as the job reads them back
// (a split's music path filled in), the film's facts and the voice's length.
struct Render {
  Settings settings;
  ffmpeg::MediaFacts video;
  double voice_s = 0;

  bool sample() const { return settings.sample_from.has_value(); }
  // The length rendered, in seconds: a sample's up to 120 s from its start
  // (0 past the end), else the whole film.
  double span_s() const;
  // A sample, a burn or "reencode" encodes the picture anew.
  bool reencodes() const;
  bool film_has_sound() const { return video.audio_codec.has_value(); }
  // "-ss" (a sample) and "-i" for the film, the voice and the music, in this order.
  std::vector<std::string> inputs() const;
};

// A 32-bit setting (a gain, the target) in its shortest form that reads
// back as the same float, never with an exponent: -16, -3.5.
std::string number(float value);
// A measured 64-bit value, likewise.
std::string number(double value);

// The audio graph over the film (0), the voice (1) and the music (2),
// ending in "[mix]". Throws the message of a mix whose every channel is muted.
std::string mix_graph(const Settings& settings, bool film_has_sound);

// loudnorm's statistics of one pass, as ffmpeg reports them.
struct Loudness {
  double input_i = 0;
  double input_tp = 0;
  double input_lra = 0;
  double input_thresh = 0;
  double output_i = 0;
  double output_tp = 0;
  double target_offset = 0;
  std::string normalization_type;
  bool operator==(const Loudness&) const = default;
};
void to_json(json::Ordered& j, const Loudness& loudness);
// An object, or an array of its eight values.
void read_record(const json::Reader& r, Loudness& out);

// How loudnorm hands over its statistics: in the file its stats_file option
// names, or, with an ffmpeg that has no such option (Debian's 5.1), as a JSON
// block on standard error at the information level.
enum class Stats { File, Log };

// Which way the ffmpeg at `ffmpeg` takes; asked once per path
// ("-h filter=loudnorm" lists stats_file or not) and remembered.
Stats stats_mode(const std::filesystem::path& ffmpeg);

// The loudness filter from "[mix]" to "[out]": the measuring pass without
// `measured`, the export with it.
std::string loudnorm(const std::optional<Loudness>& measured, std::string_view stats_file, float lufs,
                     Stats stats = Stats::File);

// The last block of standard error from a line "{" to the next line "}";
// none when there is no such block.
std::optional<std::string> stats_block(std::string_view err);

// Reads a statistics file. Throws Error::json for text that is not JSON, and
// the silent-mix message for a value that is missing, no text, no number or
// not finite.
Loudness parse_loudness(std::string_view bytes);

// The measuring pass's arguments, its null output `work`/measure.
std::vector<std::string> measure_args(const Render& render, const std::string& filter,
                                      const std::filesystem::path& work);

// Throws the picture message when a copied picture is in a codec an .mp4
// cannot hold.
void check_picture(const Render& render);

// The export's whole filter: the graph, its loudness filter and, when the
// picture is encoded anew, the picture chain (with burnt-in subtitles).
std::string export_filter(const Render& render, const std::string& graph, const std::string& norm);

// The export's arguments, writing `work`/export.part.mp4 (the subtitles, a
// track or a burn, are read from subs.srt in ffmpeg's working folder).
std::vector<std::string> export_args(const Render& render, const std::string& filter,
                                     const std::filesystem::path& work);

// Whether the installed ffmpeg offers the subtitles filter; no when ffmpeg is
// missing or will not run. Blocks while ffmpeg lists its filters.
bool can_burn();

}  // namespace varnelle::combine
