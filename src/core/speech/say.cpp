/*
 * Weighs a text character by character, passing each one's predecessor along, and divides the sum
 * by a speaker's rate to get seconds. The rates come from the timing file beside the voice track,
 * and rate() picks one that can be divided by. Both too_long(), which judges a line, and budget(),
 * which sizes one, go through it.
 */
#include "core/speech/say.hpp"

#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/speech/track.hpp"

namespace varnelle::say {
namespace {

constexpr char32_t kCoeng = 0x17D2;

// The predecessor matters only for consonants and independent vowels. The sequence 1781 17D2 1798
// 17C2 179A adds 1 + 0 + 0 + 0 + 1 = 2 units: 1798 follows the coeng, and the vowel sign 17C2 lies
// outside the counted range.
double weight(char32_t c, char32_t previous) {
  if (c >= 0x1780 && c <= 0x17B3) return previous == kCoeng ? 0.0 : 1.0;
  if ((c >= 0x17E0 && c <= 0x17E9) || (c >= '0' && c <= '9')) return 1.5;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 0.5;
  return 0.0;
}

bool usable(double rate) { return std::isfinite(rate) && rate > 0; }

template <class J>
void write(J& j, const SpeechRates& rates) {
  j = J::object();
  j["default"] = rates.default_rate ? J(*rates.default_rate) : J(nullptr);
  J speakers = J::object();
  for (const auto& [label, rate] : rates.speakers) speakers[label] = rate;
  j["speakers"] = std::move(speakers);
}

}  // namespace

double units(std::string_view text) {
  double total = 0.0;
  // The text is taken to begin after a space.
  char32_t previous = U' ';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    total += weight(c, previous);
    previous = c;
  }
  return total;
}

std::uint64_t cue_ms(std::uint64_t start_ms, std::uint64_t end_ms) { return end_ms > start_ms ? end_ms - start_ms : 0; }

SpeechRates SpeechRates::load(const std::filesystem::path& km_srt) {
  try {
    return json::read<SpeechRates>(read_bytes(track::beside(track::out_path(km_srt), "voice-timing.json")));
  } catch (const Error&) {
    // Not voiced yet, or a damaged file: no measurements, every rate the base rate.
    return {};
  }
}

double SpeechRates::rate(std::optional<std::uint8_t> speaker) const {
  if (speaker) {
    const auto it = speakers.find("S" + std::to_string(*speaker));
    if (it != speakers.end() && usable(it->second)) return it->second;
  }
  // A stored speaker rate that is zero, negative or not finite falls through to here as if absent.
  if (default_rate && usable(*default_rate)) return *default_rate;
  return kBaseRate;
}

bool SpeechRates::too_long(std::string_view text, std::optional<std::uint8_t> speaker,
                           std::uint64_t duration_ms) const {
  // In this order, so that the page, which computes the same, draws the line
  // at the same millisecond.
  const double limit = (static_cast<double>(duration_ms) * kTolerance) / 1000;
  // A 2000 ms cue allows 2.2 seconds: at rate 8, 17 units take 2.125 and fit, 18 take 2.25 and do
  // not.
  return units(text) / rate(speaker) > limit;
}

std::uint32_t SpeechRates::budget(std::optional<std::uint8_t> speaker, std::uint64_t duration_ms) const {
  // At rate 8, 1500 ms hold 12 units; 100 ms would hold 0.8, floored to 0 and raised to 1.
  const double fits = std::max(std::floor(rate(speaker) * static_cast<double>(duration_ms) / 1000), double(kLeastBudget));
  constexpr double kMost = std::numeric_limits<std::uint32_t>::max();
  // Compared as doubles before the cast, because converting a double beyond the 32-bit range is
  // undefined.
  return fits >= kMost ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(fits);
}

void to_json(json::Ordered& j, const SpeechRates& rates) { write(j, rates); }
void to_json(json::Value& j, const SpeechRates& rates) { write(j, rates); }

void read_record(const json::Reader& r, SpeechRates& rates) {
  r.expect_object("struct SpeechRates");
  rates.default_rate = r.get_optional<double>("default");
  rates.speakers.clear();
  if (const auto speakers = r.optional_field("speakers")) {
    for (const auto& [label, rate] : speakers->as<std::map<std::string, std::optional<double>>>())
      if (rate) rates.speakers.emplace(label, *rate);
  }
}

}  // namespace varnelle::say
