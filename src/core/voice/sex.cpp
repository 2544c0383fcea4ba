#include "core/voice/sex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/gemini.hpp"
#include "core/engines/gemini_client.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/voice/lines.hpp"
#include "core/voice/start.hpp"

namespace varnelle::voice::sex {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFrame = 886;
constexpr std::size_t kHop = 320;
constexpr std::size_t kWindow = 640;
constexpr std::size_t kMinLag = 45;
constexpr std::size_t kMaxLag = 246;
constexpr std::size_t kLags = kMaxLag - kMinLag + 1;
constexpr float kEnergy = 40'000.0f;
constexpr float kVoiced = 0.6f;
constexpr float kPeak = 0.9f;
constexpr float kRate = 16'000.0f;
// Lags computed side by side: each sum still runs in index order.
constexpr std::size_t kBlock = 8;

constexpr std::size_t kDetectLines = 6;
constexpr std::size_t kClipLines = 3;
constexpr const char* kPrompt =
    "Each audio clip below is one speaker from a film: a few of their lines joined together. Listen to each voice "
    "and say whether the speaker is male or female. Judge by the voice, not by the words. Answer for every label.";

std::uint64_t duration(const Line& line) { return line.second > line.first ? line.second - line.first : 0; }

// The length asked of ffmpeg: at most 6 s, computed in 32-bit floats.
float cut_seconds(const Line& line) { return std::min(static_cast<float>(duration(line)) / 1000.0f, 6.0f); }

std::string start_text(const Line& line) { return fmt::format("{:.3f}", static_cast<double>(line.first) / 1000.0); }
std::string length_text(const Line& line) { return fmt::format("{:.3f}", cut_seconds(line)); }

std::span<const Line> first(const std::vector<Line>& lines, std::size_t n) {
  return std::span<const Line>(lines).first(std::min(n, lines.size()));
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
  for (const auto& cue : read_cues(srt)) map[tag(cue.speaker)].emplace_back(cue.start_ms, cue.end_ms);
  for (auto& [label, list] : map)
    std::stable_sort(list.begin(), list.end(), [](const Line& a, const Line& b) { return duration(a) > duration(b); });
  return map;
}

std::vector<std::string> listen_args(const fs::path& media, const Line& line) {
  return {"-nostdin", "-v", "error", "-ss", start_text(line), "-t", length_text(line), "-i", media.string(),
          "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "-"};
}

std::vector<std::int16_t> listen(const fs::path& media, const Line& line) {
  const process::Output out = ffmpeg::run({.args = listen_args(media, line), .raw_out = true});
  std::vector<std::int16_t> samples(out.out.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<unsigned char>(out.out[2 * i]);
    const auto hi = static_cast<unsigned char>(out.out[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

std::vector<float> pitches(std::span<const std::int16_t> samples) {
  std::vector<float> found;
  std::array<float, kFrame> x{};
  std::array<float, kLags> r{};
  for (std::size_t start = 0; start + kFrame <= samples.size(); start += kHop) {
    for (std::size_t j = 0; j < kFrame; ++j) x[j] = static_cast<float>(samples[start + j]);
    float energy = 0;
    for (std::size_t j = 0; j < kWindow; ++j) energy += x[j] * x[j];
    if (energy / static_cast<float>(kWindow) < kEnergy) continue;

    for (std::size_t k0 = kMinLag; k0 <= kMaxLag; k0 += kBlock) {
      const std::size_t n = std::min(kBlock, kMaxLag + 1 - k0);
      float cross[kBlock] = {};
      float shifted[kBlock] = {};
      if (n == kBlock) {
        // One vector lane per lag: each lane's sum is the plain one, in index order.
        using Lanes = float __attribute__((vector_size(kBlock * sizeof(float))));
        Lanes c = {}, e = {};
        for (std::size_t j = 0; j < kWindow; ++j) {
          Lanes b;
          std::memcpy(&b, &x[j + k0], sizeof b);
          c += x[j] * b;
          e += b * b;
        }
        std::memcpy(cross, &c, sizeof c);
        std::memcpy(shifted, &e, sizeof e);
      } else {
        for (std::size_t j = 0; j < kWindow; ++j)
          for (std::size_t l = 0; l < n; ++l) {
            cross[l] += x[j] * x[j + k0 + l];
            shifted[l] += x[j + k0 + l] * x[j + k0 + l];
          }
      }
      for (std::size_t l = 0; l < n; ++l)
        r[k0 - kMinLag + l] = cross[l] / std::max(std::sqrt(energy * shifted[l]), 1.0f);
    }

    float best = 0;
    for (float v : r) best = std::max(best, v);
    if (best < kVoiced) continue;
    std::size_t at = 0;
    while (r[at] < kPeak * best) ++at;
    while (at + 1 < kLags && r[at + 1] > r[at]) ++at;
    found.push_back(kRate / static_cast<float>(at + kMinLag));
  }
  return found;
}

std::optional<Guess> guess(std::vector<float> list) {
  if (list.size() <= 24) return std::nullopt;
  std::sort(list.begin(), list.end());
  const float median = list[list.size() / 2];
  return Guess{median >= 160.0f ? "female" : "male", static_cast<std::uint32_t>(std::lround(median))};
}

Guesses detect(const fs::path& srt, const fs::path& media) {
  Guesses result;
  for (const auto& [label, list] : lines(srt)) {
    std::vector<float> all;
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
    ffmpeg::run({.args = clip_args(media, first(list, kClipLines), out)});
    made.emplace_back(label, out);
  }
  return made;
}

double hours_sent(const fs::path& srt) {
  double seconds = 0;
  for (const auto& [label, list] : lines(srt))
    for (const Line& line : first(list, kClipLines)) seconds += cut_seconds(line);
  return seconds / 3600.0;
}

json::Value question(const std::vector<std::pair<std::string, std::string>>& uploaded) {
  json::Value parts = json::Value::array();
  parts.push_back({{"text", kPrompt}});
  for (const auto& [label, uri] : uploaded) {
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
    constexpr std::string_view kSpeaker = "Speaker ";
    while (label.substr(0, kSpeaker.size()) == kSpeaker) label.remove_prefix(kSpeaker.size());
    result.insert_or_assign(std::string(label), Guess{g, 0});
  }
  return result;
}

Guesses ask_gemini(const Clips& clips, const std::string& model, std::stop_token stop, keys::KeyStore& keys,
                   std::optional<std::string> content_base) {
  std::vector<std::pair<std::string, std::string>> uploaded;
  for (const auto& [label, path] : clips) {
    const engines::Endpoint endpoint = gemini_stt::endpoint(keys);
    uploaded.emplace_back(label, gemini_stt::upload(path, endpoint, stop, engines::real_sleeper()));
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  const std::string reply =
      gemini::generate(model, question(uploaded), stop, keys, content_base.value_or(gemini::base()));
  return answer(gemini::text(reply));
}

Guesses guess_sex(App& app, const fs::path& dir, const std::optional<std::string>& with,
                  std::optional<double> confirmed_usd) {
  if (with != "gemini") {
    const Listened heard = listened(dir);
    return detect(heard.srt, heard.source);
  }
  const varnelle::Settings app_settings = varnelle::settings(app);
  const Listened heard = listened(dir);
  if (!app.keys.is_set(keys::KeyId::Gemini)) throw Error::message("Add your Gemini key first, in Settings.");
  const auto price = cost::estimate(app_settings, "gemini_listen", hours_sent(heard.srt));
  if (price && !price->under_dont_ask && !confirmed_usd)
    throw Error::message("Confirm the estimated cost before starting.");
  const Clips made = clips(heard.srt, heard.source, dir / ".work" / "sex");
  return ask_gemini(made, app_settings.gemini_model, {}, app.keys);
}

std::optional<cost::Estimate> sex_quote(App& app, const fs::path& dir) {
  const varnelle::Settings app_settings = varnelle::settings(app);
  const Listened heard = listened(dir);
  return cost::estimate(app_settings, "gemini_listen", hours_sent(heard.srt));
}

}  // namespace varnelle::voice::sex
