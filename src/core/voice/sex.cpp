/*
 * Guesses each speaker's sex from their longest subtitle lines, by one of two ways that share the
 * line list and the 6 s cut. The local way runs ffmpeg per line, turns the samples into pitches
 * and lets the median of a label's pooled pitches decide. The Gemini way joins lines into one clip
 * per label, prices them, uploads them and reads a JSON answer. There the request key is taken
 * from the clips' bytes, so it has to be computed before the clips are deleted. Both ways return
 * guesses under the same labels.
 */
#include "core/voice/sex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/gemini.hpp"
#include "core/engines/gemini_client.hpp"
#include "core/library/hashes.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/voice/lines.hpp"
#include "core/voice/start.hpp"

namespace varnelle::voice::sex {
namespace fs = std::filesystem;

namespace {

// A frame is the window plus the longest lag: 640 + 246 = 886 samples, so the shifted window still
// ends inside it. At 16,000 samples a second, lags 45 to 246 cover pitches from about 356 Hz down
// to 65 Hz. Changing a lag bound or the window means changing kFrame with it.
constexpr std::size_t kFrame = 886;
constexpr std::size_t kHop = 320;
constexpr std::size_t kWindow = 640;
constexpr std::size_t kMinLag = 45;
constexpr std::size_t kMaxLag = 246;
constexpr std::size_t kLags = kMaxLag - kMinLag + 1;
// Compared with the mean square of a window, so 40,000 stands for an RMS of 200 on the 16-bit
// scale.
constexpr float kEnergy = 40'000.0f;
constexpr float kVoiced = 0.6f;
constexpr float kPeak = 0.9f;
constexpr float kRate = 16'000.0f;
// Voiced frames are tracked four at a time, one per vector lane: the lanes
// share each instruction while every lane's sums still run in index order,
// as the plain loop's do (float addition is not associative).
constexpr std::size_t kLanes = 4;
// Lags per pass: their 8 running sums keep the adders busy and still fit in
// the 16 SSE registers.
constexpr std::size_t kPass = 4;
// Lags rounded up to whole passes; the extra ones reach past the frame into
// zeros, and are dropped.
constexpr std::size_t kPadded = (kLags + kPass - 1) / kPass * kPass;
// Samples that the last pass reaches into: the frame, then zeros.
constexpr std::size_t kReach = kWindow + kMinLag + kPadded;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

constexpr std::size_t kDetectLines = 6;
constexpr std::size_t kClipLines = 3;
// These words are part of the key of a kept answer: any edit here makes earlier replies unfindable
// and the next guess a new paid call.
constexpr const char* kPrompt =
    "Each audio clip below is one speaker from a film: a few of their lines joined together. Listen to each voice "
    "and say whether the speaker is male or female. Judge by the voice, not by the words. Answer for every label.";

// A cue that ends before it starts counts as 0 ms; the plain unsigned subtraction would wrap to a
// huge length and sort it first.
std::uint64_t duration(const Line& line) { return line.second > line.first ? line.second - line.first : 0; }

// The length asked of ffmpeg: at most 6 s, computed in 32-bit floats.
float cut_seconds(const Line& line) { return std::min(static_cast<float>(duration(line)) / 1000.0f, 6.0f); }

std::string start_text(const Line& line) { return fmt::format("{:.3f}", static_cast<double>(line.first) / 1000.0); }
std::string length_text(const Line& line) { return fmt::format("{:.3f}", cut_seconds(line)); }

// Clamped because std::span::first is undefined past the end. The result views the caller's
// vector, which must outlive it.
std::span<const Line> first(const std::vector<Line>& lines, std::size_t n) {
  return std::span<const Line>(lines).first(std::min(n, lines.size()));
}

// For kPass lags from k, lane by lane: Σ x[j]·x[j+lag] and Σ sq[j+lag] over
// the window, where x holds sample j of each frame and sq its square.
void correlate(std::span<const Lanes> x, std::span<const Lanes> sq, std::size_t k, Lanes* cross, Lanes* shifted) {
  // The sums build up in locals and are stored once at the end. `k` is the real lag, kMinLag
  // included, so the highest index read is 639 + 245 + 3 = 887, inside kReach (889).
  Lanes c[kPass] = {}, e[kPass] = {};
  for (std::size_t j = 0; j < kWindow; ++j)
    for (std::size_t l = 0; l < kPass; ++l) {
      c[l] += x[j] * x[j + k + l];
      e[l] += sq[j + k + l];
    }
  for (std::size_t l = 0; l < kPass; ++l) {
    cross[l] = c[l];
    shifted[l] = e[l];
  }
}

// The first lag whose correlation comes near the best one, climbed to its
// local peak; none when even the best is too weak for voice.
std::optional<float> pitch(const std::array<float, kLags>& r) {
  // Starting from 0 makes a frame with only negative correlations fall under kVoiced as well.
  float best = 0;
  for (float v : r) best = std::max(best, v);
  if (best < kVoiced) return std::nullopt;
  // The best lag itself passes the 0.9 test, so this search always stops inside the array. Taking
  // the first near-best lag avoids answering an octave low: a 200 Hz voice repeats at lag 80 and
  // again at 160. If 160 scores 0.95 and 80 scores 0.90, the bar is 0.855, and the climb ends at
  // 80 instead of 160.
  std::size_t at = 0;
  while (r[at] < kPeak * best) ++at;
  while (at + 1 < kLags && r[at + 1] > r[at]) ++at;
  // `at` counts from kMinLag: index 35 is lag 80, and 16,000 / 80 = 200 Hz.
  return kRate / static_cast<float>(at + kMinLag);
}

}  // namespace

void to_json(json::Ordered& j, const Guess& guess) {
  j = json::Ordered::object();
  j["gender"] = guess.gender;
  j["hz"] = guess.hz;
}

void to_json(json::Ordered& j, const Guesses& guesses) {
  j = json::Ordered::object();
  for (const auto& [label, g] : guesses) j[label] = g;
}

LineMap lines(const fs::path& srt) {
  LineMap map;
  // The times are stored as read; duration() deals with reversed ones when sorting and cutting.
  for (const auto& cue : read_cues(srt)) map[tag(cue.speaker)].emplace_back(cue.start_ms, cue.end_ms);
  for (auto& [label, list] : map)
    std::stable_sort(list.begin(), list.end(), [](const Line& a, const Line& b) { return duration(a) > duration(b); });
  return map;
}

std::vector<std::string> listen_args(const fs::path& media, const Line& line) {
  // -ss and -t stand before -i, so they seek and limit the input instead of the output. The output
  // is headerless s16le, which listen() decodes byte by byte.
  return {"-nostdin", "-v", "error", "-ss", start_text(line), "-t", length_text(line), "-i", media.string(),
          "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "-"};
}

std::vector<std::int16_t> listen(const fs::path& media, const Line& line) {
  const process::Output out = ffmpeg::run({.args = listen_args(media, line), .raw_out = true});
  // Two bytes make a sample; an odd last byte is dropped by the division.
  std::vector<std::int16_t> samples(out.out.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the
    // other half. Bytes 0x38 0xFF give 0xFF38, which is −200.
    const auto lo = static_cast<unsigned char>(out.out[2 * i]);
    const auto hi = static_cast<unsigned char>(out.out[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// Works in two passes: the first keeps the start and energy of each frame loud enough, the second
// correlates those in groups of four. Fewer than 886 samples give no pitch; a full 6 s cut (96,000
// samples) has 298 frames.
std::vector<float> pitches(std::span<const std::int16_t> samples) {
  struct Voiced {
    std::size_t start;
    float energy;
  };
  std::vector<Voiced> voiced;
  for (std::size_t start = 0; start + kFrame <= samples.size(); start += kHop) {
    float energy = 0;
    for (std::size_t j = 0; j < kWindow; ++j) {
      const auto v = static_cast<float>(samples[start + j]);
      energy += v * v;
    }
    // Skips quiet frames before the costly correlation. It also means the energy used as a divisor
    // below is never zero.
    if (energy / static_cast<float>(kWindow) < kEnergy) continue;
    voiced.push_back({start, energy});
  }

  std::vector<float> found;
  // x[j] holds sample j of each frame in the group, one frame per lane. Each
  // square is taken once, not once per lag: the same float either way.
  std::vector<Lanes> x(kReach), sq(kReach), cross(kPadded), shifted(kPadded);
  std::array<float, kLags> r{};
  for (std::size_t group = 0; group < voiced.size(); group += kLanes) {
    // The last group may hold fewer than four frames; its spare lanes are filled with zeros and
    // not read back.
    const std::size_t n = std::min(kLanes, voiced.size() - group);
    // Only the first 886 slots are rewritten for each group. The last 3 of kReach keep the zeros
    // they were created with, which the padded lags rely on.
    for (std::size_t j = 0; j < kFrame; ++j)
      for (std::size_t l = 0; l < kLanes; ++l) {
        x[j][l] = l < n ? static_cast<float>(samples[voiced[group + l].start + j]) : 0.0f;
        sq[j][l] = x[j][l] * x[j][l];
      }
    // cross[k] and shifted[k] belong to lag kMinLag + k. The 204 padded lags are computed here and
    // the first 202 are used below.
    for (std::size_t k = 0; k < kPadded; k += kPass) correlate(x, sq, kMinLag + k, &cross[k], &shifted[k]);
    for (std::size_t l = 0; l < n; ++l) {
      const float energy = voiced[group + l].energy;
      // Normalising by both windows' energies makes the score independent of loudness, about 1 for
      // a perfect repeat. The floor of 1 avoids dividing by zero when the shifted window is
      // silent.
      for (std::size_t k = 0; k < kLags; ++k)
        r[k] = cross[k][l] / std::max(std::sqrt(energy * shifted[k][l]), 1.0f);
      if (const auto hz = pitch(r)) found.push_back(*hz);
    }
  }
  return found;
}

std::optional<Guess> guess(std::vector<float> list) {
  // With a hop of 20 ms, the 25 pitches needed are about half a second of voiced frames, possibly
  // gathered from several lines.
  if (list.size() <= 24) return std::nullopt;
  std::sort(list.begin(), list.end());
  const float median = list[list.size() / 2];
  // The unrounded median decides, so 159.6 gives "male" although the hz shown is 160.
  return Guess{median >= 160.0f ? "female" : "male", static_cast<std::uint32_t>(std::lround(median))};
}

Guesses detect(const fs::path& srt, const fs::path& media) {
  Guesses result;
  for (const auto& [label, list] : lines(srt)) {
    std::vector<float> all;
    // Pitches of all the label's lines go into one list, so a line counts by how many voiced
    // frames it has, not as one vote.
    for (const Line& line : first(list, kDetectLines)) {
      const auto found = pitches(listen(media, line));
      all.insert(all.end(), found.begin(), found.end());
    }
    if (auto g = guess(std::move(all))) result.emplace(label, std::move(*g));
  }
  return result;
}

std::vector<std::string> clip_args(const fs::path& media, std::span<const Line> lines, const fs::path& out) {
  std::vector<std::string> args = {"-y", "-nostdin", "-v", "error"};
  std::string filter;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Options apply to the next -i, so each line opens the media again as an input with its own
    // start and length. Three lines give the filter "[0:a][1:a][2:a]concat=n=3:v=0:a=1".
    args.insert(args.end(), {"-ss", start_text(lines[i]), "-t", length_text(lines[i]), "-i", media.string()});
    filter += fmt::format("[{}:a]", i);
  }
  filter += fmt::format("concat=n={}:v=0:a=1", lines.size());
  args.insert(args.end(), {"-filter_complex", filter, "-ac", "1", "-ar", "16000", "-c:a", "flac", out.string()});
  return args;
}

Clips clips(const fs::path& srt, const fs::path& media, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error::io(ec);
  Clips made;
  for (const auto& [label, list] : lines(srt)) {
    const fs::path out = folder / (label + ".flac");
    // A label exists only with at least one line, so the concat has an input. The -y argument lets
    // a clip left from an earlier run be overwritten.
    ffmpeg::run({.args = clip_args(media, first(list, kClipLines), out)});
    made.emplace_back(label, out);
  }
  return made;
}

double hours_sent(const fs::path& srt) {
  double seconds = 0;
  // Must pick and cut lines just as clips() does, or the price would not match what is sent. Lines
  // of 10, 4 and 2 s count 6 + 4 + 2 = 12 s. Only the subtitle file is read, so this can run
  // before the gates.
  for (const auto& [label, list] : lines(srt))
    for (const Line& line : first(list, kClipLines)) seconds += cut_seconds(line);
  return seconds / 3600.0;
}

json::Value question(const std::vector<std::pair<std::string, std::string>>& uploaded) {
  json::Value parts = json::Value::array();
  parts.push_back({{"text", kPrompt}});
  for (const auto& [label, uri] : uploaded) {
    // The label goes right before its file, since that text is what ties a voice to a tag in the
    // answer.
    parts.push_back({{"text", fmt::format("Speaker {}:", label)}});
    parts.push_back({{"fileData", {{"mimeType", "audio/flac"}, {"fileUri", uri}}}});
  }
  const json::Value schema = {
      {"type", "object"},
      {"properties",
       {{"speakers",
         {{"type", "array"},
          {"items",
           {{"type", "object"},
            {"properties", {{"tag", {{"type", "string"}}}, {"gender", {{"type", "string"}, {"enum", {"male", "female"}}}}}},
            {"required", {"tag", "gender"}}}}}}}},
      {"required", {"speakers"}},
  };
  json::Value content = {{"role", "user"}, {"parts", parts}};
  return {{"contents", json::Value::array({content})},
          {"generationConfig", {{"responseMimeType", "application/json"}, {"responseJsonSchema", schema}}}};
}

// Text that is not JSON throws, while JSON of another shape gives no guesses and a malformed entry
// is skipped alone.
Guesses answer(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(utf8::trim(text));
  } catch (const Error& e) {
    throw Error::message(fmt::format("Gemini's answer was not the JSON asked for ({}). Try again.", json::description(e)));
  }
  Guesses result;
  if (!value.is_object() || !value.contains("speakers") || !value["speakers"].is_array()) return result;
  for (const auto& item : value["speakers"]) {
    if (!item.is_object()) continue;
    const auto gender = item.find("gender");
    const auto tag = item.find("tag");
    if (gender == item.end() || !gender->is_string() || tag == item.end() || !tag->is_string()) continue;
    const auto& g = gender->get_ref<const std::string&>();
    if (g != "male" && g != "female") continue;
    std::string_view label = utf8::trim(tag->get_ref<const std::string&>());
    // question() introduces clips as "Speaker S1:", so a tag may come back as "Speaker S1"; the
    // loop reduces it to "S1", the label used elsewhere. For a repeated tag the last entry wins.
    constexpr std::string_view kSpeaker = "Speaker ";
    while (label.substr(0, kSpeaker.size()) == kSpeaker) label.remove_prefix(kSpeaker.size());
    result.insert_or_assign(std::string(label), Guess{g, 0});
  }
  return result;
}

json::Value request(const Clips& clips, const std::string& model) {
  json::Value sent = json::Value::array();
  for (const auto& [label, path] : clips) sent.push_back({{"label", label}, {"sha256", manifest::hash_bytes(path)}});
  return {{"model", model}, {"prompt", kPrompt}, {"clips", std::move(sent)}};
}

namespace {

void remove_clips(const Clips& clips) {
  for (const auto& [label, path] : clips) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

// The guesses in a kept reply; one that does not read as guesses is dropped
// from the shelf, since the way on from it is to ask again.
Guesses read_kept(const paid::Shelf& shelf, const std::string& name, const std::string& reply) {
  return shelf.read_or_forget(name, reply, [](const std::string& r) { return answer(gemini::text(r)); });
}

}  // namespace

Guesses ask_gemini(const Clips& clips, const std::string& model, const paid::Shelf& shelf, std::stop_token stop,
                   keys::KeyStore& keys, std::optional<std::string> content_base) {
  // Hashes the clips, so it has to come before either branch deletes them.
  const std::string name = fmt::format("guess-{}.json", paid::key_of(request(clips, model)));
  if (const std::optional<std::string> kept = shelf.find(name)) {
    remove_clips(clips);
    return read_kept(shelf, name, *kept);
  }
  std::vector<std::pair<std::string, std::string>> uploaded;
  for (const auto& [label, path] : clips) {
    const engines::Endpoint endpoint = gemini_stt::endpoint(keys);
    // If an upload throws, its clip and the later ones stay in the folder.
    uploaded.emplace_back(label, gemini_stt::upload(path, endpoint, stop, engines::real_sleeper()));
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  const std::string reply =
      gemini::generate(model, question(uploaded),
                       {shelf, name, {"Gemini's guess of the speakers' sex", {}, engines::Told::ByAnswer}}, stop, keys,
                       content_base.value_or(gemini::base()));
  return read_kept(shelf, name, reply);
}

Guesses guess_sex(App& app, const fs::path& dir, const std::optional<std::string>& with,
                  std::optional<double> confirmed_usd) {
  // An absent `with` also differs from "gemini" and takes the local way, which needs no key and
  // costs nothing.
  if (with != "gemini") {
    const Listened heard = listened(dir);
    return detect(heard.srt, heard.source);
  }
  const varnelle::Settings app_settings = varnelle::settings(app);
  const Listened heard = listened(dir);
  if (!app.keys.is_set(keys::KeyId::Gemini)) throw Error::message("Add your Gemini key first, in Settings.");
  const auto price = cost::estimate(app_settings, "gemini_listen", hours_sent(heard.srt));
  // Without a price there is nothing to confirm, and the call goes on.
  if (price && !price->under_dont_ask && !confirmed_usd)
    throw Error::message("Confirm the estimated cost before starting.");
  const fs::path folder = dir / ".work" / "sex";
  const Clips made = clips(heard.srt, heard.source, folder);
  // The empty stop token can never be triggered, so this call cannot be cancelled through it.
  return ask_gemini(made, app_settings.gemini_model, paid::Shelf(folder), {}, app.keys);
}

std::optional<cost::Estimate> sex_quote(App& app, const fs::path& dir) {
  const varnelle::Settings app_settings = varnelle::settings(app);
  const Listened heard = listened(dir);
  // Uses the same price name and hours as the gate in guess_sex(), so both judge the same amount.
  return cost::estimate(app_settings, "gemini_listen", hours_sent(heard.srt));
}

}  // namespace varnelle::voice::sex
