/*
 * Builds the ffmpeg filter graphs and argument lists that mix the voice with the film's sound and
 * music, level the loudness and write an .mp4. The pieces meet through stream labels: mix_graph
 * ends in [mix], loudnorm takes [mix] to [out], export_filter may add [vout], and the argument
 * lists map those names. Loudness takes two passes: the first uses loudnorm without figures and
 * measure_args, and parse_loudness turns its statistics into the figures that loudnorm takes for
 * the export. Streams are addressed by input number, so the graphs hold only for the file order
 * that Render::inputs gives. The only processes started here are the two that ask ffmpeg what it
 * can do, in stats_mode and can_burn.
 */
#include "core/combine/graph.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/media/helpers.hpp"
#include "platform/process.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

// 48 kHz, stereo, planar float: the one format every source is mixed in.
constexpr std::string_view kCommon = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";
// The peak ceiling and the loudness range given to loudnorm. Both passes use the same two, so the
// measured figures answer the same targets as the export.
constexpr float kTruePeak = -1.5f;
constexpr float kRange = 20.0f;
constexpr const char* kSilent =
    "The mix is silent, so its loudness cannot be measured. Check that the voice track has sound.";

// Shortest digits as fmt writes them, with an exponent spelled out.
std::string plain(std::string text) {
  // Works on the text, so no digit is rounded again. "1.5e-07" has the digits 15 and the point at
  // -6, which gives "0." then six zeros then 15: 0.00000015. "1.5e+20" has the point at 21, so 19
  // zeros follow the two digits.
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string mantissa = text.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // The point stands after the first digit of the mantissa; move it.
  const int point = 1 + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

std::string three_decimals(double value) { return fmt::format("{:.3f}", value); }

// The voice's shift: a delay, or its start cut away.
std::string shift(std::int32_t offset_ms) {
  // A delay needs all=1, or only the first channel would move. For a cut the timestamps restart at
  // zero, since atrim keeps the old ones and the voice would otherwise still come in late: -1500
  // gives start=1.500. The value becomes a double before abs, because the lowest 32-bit integer
  // has no positive twin.
  if (offset_ms > 0) return fmt::format(",adelay={}:all=1", offset_ms);
  if (offset_ms < 0)
    return fmt::format(",atrim=start={},asetpts=PTS-STARTPTS",
                       three_decimals(std::abs(static_cast<double>(offset_ms)) / 1000));
  return {};
}

std::string join(const std::vector<std::string>& chains) {
  std::string out;
  for (const auto& chain : chains) out += (out.empty() ? "" : ";") + chain;
  return out;
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

// The input number of the subtitle track: after the film, the voice and the music.
int subtitle_input(const Render& render) { return render.settings.music ? 3 : 2; }

}  // namespace

// A sample lasts at most 120 seconds and never runs past the film: from 250 in a film of 300 s it
// is 50 s, and from 400 it is 0.
double Render::span_s() const {
  if (!sample()) return video.duration_s;
  return std::clamp(video.duration_s - *settings.sample_from, 0.0, 120.0);
}

// A sample is encoded because a copied picture can only begin at a key frame, and burnt subtitles
// need decoded frames to be drawn on. check_picture, export_filter and export_args all ask this,
// so that [vout] is mapped exactly when the filter makes it.
bool Render::reencodes() const {
  return sample() || settings.subs.kind == Subs::Kind::Burn || settings.picture == Picture::Reencode;
}

// The order fixes the input numbers: film 0, voice 1, music 2. Muted music is still listed, so the
// subtitle track's number depends on whether there is music and not on its mute. "-ss" stands
// before each "-i" because it applies to the next input only; all files must start at the same
// moment to stay in step.
std::vector<std::string> Render::inputs() const {
  std::vector<fs::path> files{settings.video, settings.voice};
  if (settings.music) files.push_back(*settings.music);
  std::vector<std::string> args;
  for (const fs::path& file : files) {
    if (sample()) append(args, {"-ss", three_decimals(*settings.sample_from)});
    append(args, {"-i", file.string()});
  }
  return args;
}

// The float overload keeps the short form: 0.1f is written "0.1", where the same value widened to
// double would show its rounding error.
std::string number(float value) { return plain(fmt::format("{}", value)); }
std::string number(double value) { return plain(fmt::format("{}", value)); }

std::string mix_graph(const Settings& s, bool film_has_sound) {
  const Mix& mix = s.mix;
  std::vector<std::string> chains;
  std::vector<std::string> beds;
  if (s.music && !mix.music.mute) {
    chains.push_back(fmt::format("[2:a:0]{},volume={}dB[music]", kCommon, number(mix.music.db)));
    beds.emplace_back("[music]");
  }
  // Naming [0:a:0] for a film without sound would make ffmpeg refuse the whole graph.
  if (film_has_sound && !mix.original.mute) {
    chains.push_back(fmt::format("[0:a:0]{},volume={}dB[orig]", kCommon, number(mix.original.db)));
    beds.emplace_back("[orig]");
  }
  // What lies under the voice: empty for nothing, the one label there is, or [bed] for both.
  // normalize=0 keeps amix from scaling its inputs down, so the volumes set above hold.
  std::string bed;
  if (beds.size() == 1) bed = beds.front();
  if (beds.size() == 2) {
    chains.emplace_back("[music][orig]amix=inputs=2:normalize=0[bed]");
    bed = "[bed]";
  }
  // Every way through ends in an endless padded stream, so "-t" alone sets the length.
  if (mix.voice.mute) {
    if (bed.empty())
      throw Error::message("Every channel is muted, so the export would be silent. Unmute the Khmer voices.");
    chains.push_back(bed + "apad[mix]");
    return join(chains);
  }
  // The shift comes after the common format and before the padding, so apad extends the voice once
  // it stands in its place.
  chains.push_back(fmt::format("[1:a:0]{}{},volume={}dB,apad[voice]", kCommon, shift(s.offset_ms), number(mix.voice.db)));
  if (bed.empty()) {
    chains.emplace_back("[voice]anull[mix]");
  } else if (!mix.duck) {
    // The voice must be the first input: duration=first ends the mix with it, and it is padded
    // without end, so a bed that runs out early does not stop the sound.
    chains.push_back(fmt::format("[voice]{}amix=inputs=2:normalize=0:duration=first[mix]", bed));
  } else {
    // A label can be read only once, so the voice is split: [v] is heard and [key] steers the
    // compressor. The bed comes first because sidechaincompress turns down its first input by the
    // level of its second. The threshold is an amplitude, 0.03 being about -30 dB; attack and
    // release are milliseconds.
    chains.emplace_back("[voice]asplit=2[v][key]");
    chains.push_back(
        fmt::format("{}[key]sidechaincompress=threshold=0.03:ratio=8:attack=20:release=400[ducked]", bed));
    chains.emplace_back("[v][ducked]amix=inputs=2:normalize=0:duration=first[mix]");
  }
  return join(chains);
}

void to_json(json::Ordered& j, const Loudness& l) {
  j = json::Ordered::object();
  j["input_i"] = l.input_i;
  j["input_tp"] = l.input_tp;
  j["input_lra"] = l.input_lra;
  j["input_thresh"] = l.input_thresh;
  j["output_i"] = l.output_i;
  j["output_tp"] = l.output_tp;
  j["target_offset"] = l.target_offset;
  j["normalization_type"] = l.normalization_type;
}

// Takes an object or an array of eight in the order of kKeys. The pointers and the first seven
// keys are paired by position, so a change to one list must be made in the other.
void read_record(const json::Reader& r, Loudness& l) {
  double* numbers[] = {&l.input_i, &l.input_tp, &l.input_lra, &l.input_thresh,
                       &l.output_i, &l.output_tp, &l.target_offset};
  constexpr const char* kKeys[] = {"input_i",  "input_tp",  "input_lra",     "input_thresh",
                                   "output_i", "output_tp", "target_offset", "normalization_type"};
  if (r.value().is_array()) {
    if (r.size() != 8) r.fail(fmt::format("invalid length {}, expected struct Loudness with 8 elements", r.size()));
    for (std::size_t i = 0; i < 7; ++i) *numbers[i] = r.element(i).as<double>();
    l.normalization_type = r.element(7).as<std::string>();
    return;
  }
  r.expect_object("struct Loudness");
  for (std::size_t i = 0; i < 7; ++i) *numbers[i] = r.get<double>(kKeys[i]);
  l.normalization_type = r.get<std::string>(kKeys[7]);
}

// The answer is kept per ffmpeg path for the life of the process. The lock is not held while
// ffmpeg runs, so callers that ask first at the same time may each run it; they store under the
// same key.
Stats stats_mode(const fs::path& ffmpeg) {
  static std::mutex mutex;
  static std::map<fs::path, Stats> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(ffmpeg); it != known.end()) return it->second;
  }
  Stats mode = Stats::Log;
  try {
    const process::Output help = process::run({ffmpeg, {"-hide_banner", "-h", "filter=loudnorm"}, {}, {}});
    if (help.out.find("stats_file") != std::string::npos) mode = Stats::File;
  } catch (const Error&) {
    // An ffmpeg that will not run fails the pass itself, with its own words.
  }
  std::lock_guard lock(mutex);
  known[ffmpeg] = mode;
  return mode;
}

// Without `measured` this is the measuring pass; with it, the figures go back in and linear=true
// asks for one even gain instead of a moving one. loudnorm may put out 192 kHz, hence the
// resampling to 48000. `stats_file` enters the filter text unescaped, so it must hold no character
// that filter syntax uses; in Log mode it is ignored.
std::string loudnorm(const std::optional<Loudness>& measured, std::string_view stats_file, float lufs, Stats stats) {
  std::string second;
  if (measured)
    second = fmt::format(":measured_I={}:measured_TP={}:measured_LRA={}:measured_thresh={}:offset={}:linear=true",
                         number(measured->input_i), number(measured->input_tp), number(measured->input_lra),
                         number(measured->input_thresh), number(measured->target_offset));
  const std::string head =
      fmt::format("[mix]loudnorm=I={}:TP={}:LRA={}{}:print_format=json", number(lufs), number(kTruePeak),
                  number(kRange), second);
  if (stats == Stats::File) return fmt::format("{}:stats_file={},aresample=48000[out]", head, stats_file);
  // Without a stats file the statistics come on standard error; 5.1 also
  // needs the layout fixed after the resampler, or the pass fails.
  return head + ",aresample=48000,aformat=channel_layouts=stereo[out]";
}

// Finds the last complete block between a line that is just "{" and one that is just "}", amid
// whatever else ffmpeg logs. A later "{" starts afresh, and a block that never closes leaves the
// earlier one standing.
std::optional<std::string> stats_block(std::string_view err) {
  std::optional<std::string> block;
  std::optional<std::string> open;
  while (!err.empty()) {
    const std::string_view line = utf8::take_line(err);
    if (line == "{") open = std::string();
    if (!open) continue;
    open->append(line).push_back('\n');
    if (line == "}") {
      block = std::move(open);
      open.reset();
    }
  }
  return block;
}

Loudness parse_loudness(std::string_view bytes) {
  const json::Value stats = json::parse(bytes);
  // loudnorm writes its figures as strings, and "-inf" for silence. Missing, unreadable and
  // infinite values all end in the same message, so no infinite figure reaches the second pass.
  const auto value = [&](const char* key) {
    const auto it = stats.is_object() ? stats.find(key) : stats.end();
    if (it == stats.end() || !it->is_string()) throw Error::message(kSilent);
    const auto read = read_float(utf8::trim(it->get_ref<const std::string&>()));
    if (!read || !std::isfinite(*read)) throw Error::message(kSilent);
    return *read;
  };
  Loudness l;
  l.input_i = value("input_i");
  l.input_tp = value("input_tp");
  l.input_lra = value("input_lra");
  l.input_thresh = value("input_thresh");
  l.output_i = value("output_i");
  l.output_tp = value("output_tp");
  l.target_offset = value("target_offset");
  const auto type = stats.is_object() ? stats.find("normalization_type") : stats.end();
  if (type != stats.end() && type->is_string()) l.normalization_type = type->get<std::string>();
  return l;
}

// Maps only the sound and discards the result. "-t" is needed because the mix never ends, and it
// is the export's own span, so what is measured is what will be exported.
std::vector<std::string> measure_args(const Render& render, const std::string& filter, const fs::path& work) {
  std::vector<std::string> args = render.inputs();
  append(args, {"-filter_complex", filter, "-map", "[out]", "-t", three_decimals(render.span_s()), "-f", "null",
                (work / "measure").string()});
  return args;
}

// Matters only when the picture is copied; an encoded one becomes H.264 whatever it was. An
// unknown codec counts as one that does not fit.
void check_picture(const Render& render) {
  if (render.reencodes()) return;
  const std::string codec = render.video.video_codec.value_or("");
  for (const char* fits : {"h264", "hevc", "av1", "vp9", "mpeg4"})
    if (codec == fits) return;
  throw Error::message(
      fmt::format("The picture is {}, which an .mp4 cannot hold as it is. Choose Re-encode under Picture.", codec));
}

std::string export_filter(const Render& render, const std::string& graph, const std::string& norm) {
  std::string filter = graph + ";" + norm;
  if (!render.reencodes()) return filter;
  // Scaled first, so the subtitles are drawn at the size they are seen.
  const std::string burn = render.settings.subs.kind == Subs::Kind::Burn
                               ? ",subtitles=subs.srt:force_style='FontName=Noto Sans Khmer,FontSize=22'"
                               : "";
  // -2 keeps the shape with an even width, which yuv420p needs. A 3840x2160 film becomes
  // 1920x1080, and a 1280x720 one keeps its size. The quotes keep the comma inside min() from
  // ending the filter.
  return filter + ";[0:v:0]scale=-2:'min(1080,ih)'" + burn + ",format=yuv420p[vout]";
}

std::vector<std::string> export_args(const Render& render, const std::string& filter, const fs::path& work) {
  const Settings& s = render.settings;
  // "subs.srt" is a relative name here and in the burn filter, so ffmpeg must be started in the
  // folder that holds it.
  std::vector<std::string> args = render.inputs();
  // No "-ss" here: the viewer subtitles already start at the sample's start.
  if (s.subs.kind == Subs::Kind::Track) append(args, {"-i", "subs.srt"});
  append(args, {"-filter_complex", filter});
  if (render.reencodes()) {
    append(args, {"-map", "[vout]", "-c:v", "libx264", "-preset", render.sample() ? "veryfast" : "medium", "-crf", "20"});
  } else {
    append(args, {"-map", "0:v:0", "-c:v", "copy"});
    // Apple players expect HEVC in an .mp4 under the tag hvc1.
    if (render.video.video_codec == "hevc") append(args, {"-tag:v", "hvc1"});
  }
  // Mapped before the original sound, so the mix is output track a:0 and the options numbered 0
  // and 1 below reach the right tracks.
  append(args, {"-map", "[out]", "-c:a:0", "aac", "-b:a:0", "192k", "-metadata:s:a:0", "language=khm",
                "-metadata:s:a:0", "title=Khmer", "-disposition:a:0", "default"});
  if (s.tracks == Tracks::KhmerAndOriginal && render.film_has_sound()) {
    const std::string& codec = *render.video.audio_codec;
    // These codecs go into the .mp4 untouched; any other is encoded as AAC, and only then does the
    // 256k count. Disposition 0 clears the default mark, so players start with the Khmer track.
    const bool copies = codec == "aac" || codec == "ac3" || codec == "eac3" || codec == "mp3";
    append(args, {"-map", "0:a:0", "-c:a:1", copies ? "copy" : "aac", "-b:a:1", "256k", "-metadata:s:a:1",
                  "title=Original", "-disposition:a:1", "0"});
  }
  if (s.subs.kind == Subs::Kind::Track)
    append(args, {"-map", fmt::format("{}:s:0", subtitle_input(render)), "-c:s", "mov_text", "-metadata:s:s:0",
                  "language=khm", "-metadata:s:s:0", "title=Khmer", "-disposition:s:0", "default"});
  // "-t" ends the padded sound with the span, and faststart moves the index to the front so that
  // playback can begin before the whole file is read.
  append(args, {"-t", three_decimals(render.span_s()), "-movflags", "+faststart", "-f", "mp4",
                (work / "export.part.mp4").string()});
  return args;
}

bool can_burn() {
  process::Output listing;
  try {
    listing = process::run({ffmpeg::find_tool("ffmpeg"), {"-hide_banner", "-filters"}, {}, {}});
  } catch (const Error&) {
    return false;  // missing, or will not start
  }
  std::string_view rest = listing.out;
  while (!rest.empty()) {
    const std::string_view line = utf8::take_line(rest);
    // " ... subtitles  V->V  Render text subtitles …": the name is the second word.
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    const auto gap = line.find_first_of(" \t", first);
    if (gap == std::string_view::npos) continue;
    const auto second = line.find_first_not_of(" \t", gap);
    if (second == std::string_view::npos) continue;
    const auto end = line.find_first_of(" \t", second);
    // The whole word must match: the "ass" filter also speaks of subtitles in its description and
    // must not count. Lines with fewer than two words were skipped above.
    if (line.substr(second, end == std::string_view::npos ? std::string_view::npos : end - second) == "subtitles")
      return true;
  }
  return false;
}

}  // namespace varnelle::combine
