/*
 * Turns a price key and a quantity into a dollar estimate, and decides whether a paid picture may
 * go ahead. rate takes the price from the fixed table or the user's settings, estimate multiplies
 * it and compares the total with the no-ask limit, and check_picture bases its decision on that
 * verdict. The to_json functions write the same records as JSON. No state is kept between calls.
 */
#include "core/cost.hpp"

#include "base/error.hpp"

namespace varnelle::cost {

namespace {
constexpr std::string_view kScribePage = "https://elevenlabs.io/pricing/api";
constexpr std::string_view kAssemblyPage = "https://www.assemblyai.com/pricing";
constexpr std::string_view kGeminiPage = "https://ai.google.dev/gemini-api/docs/pricing";
constexpr std::string_view kOpenAiPage = "https://openai.com/api/pricing/";
constexpr std::string_view kAzurePage = "https://azure.microsoft.com/pricing/details/cognitive-services/speech-services/";
constexpr std::string_view kKiriPage = "https://kiritts.com/pricing";
}  // namespace

// The table also defines the valid keys, since rate looks up nothing else. Its length is part of
// the type here and in the header, so adding a row means changing both.
const std::array<ListedRate, 10> LISTED{{
    {"scribe_v2", "Scribe v2", Unit::AudioHour, 0.2, "2026-11-20", kScribePage},
    {"assemblyai", "AssemblyAI", Unit::AudioHour, 0.23, "2026-11-21", kAssemblyPage},
    {"gemini_art", "Gemini picture (Nano Banana 2.1)", Unit::Picture, 0.08, "2026-11-21", kGeminiPage},
    {"openai_image_medium", "OpenAI picture, medium quality", Unit::Picture, 0.07, "2026-11-26", kOpenAiPage},
    {"openai_image_high", "OpenAI picture, high quality", Unit::Picture, 0.21, "2026-11-26", kOpenAiPage},
    {"gemini_transcribe", "Gemini 3.5 Transcribe", Unit::AudioHour, 0.32, "2026-11-21", kGeminiPage},
    {"gemini_listen", "Gemini 3.8 Flash (listening)", Unit::AudioHour, 0.1, "2026-11-21", kGeminiPage},
    {"azure_tts_neural", "Azure neural voices", Unit::MillionChars, 15.0, "2026-11-20", kAzurePage},
    {"kiritts", "Kiri TTS", Unit::MillionChars, 99.86, "2026-11-21", kKiriPage},
    {"gemini", "Gemini 3.8 Flash", Unit::MillionChars, 4.5, "2026-11-20", kGeminiPage},
}};

std::optional<Rate> rate(const Settings& settings, std::string_view key) {
  for (const auto& row : LISTED) {
    if (row.engine != key) continue;
    // The key has matched a row by now, so a user's price under an unlisted key has no effect. The
    // user's price replaces only the amount; the unit stays the listed one.
    if (auto own = settings.rates.find(std::string(key)); own != settings.rates.end()) {
      return Rate{std::string(key), row.unit, own->second, std::nullopt};
    }
    return Rate{std::string(key), row.unit, row.usd, std::string(row.listed_on)};
  }
  return std::nullopt;
}

std::optional<Estimate> estimate(const Settings& settings, std::string_view key, double quantity) {
  auto r = rate(settings, key);
  if (!r) return std::nullopt;
  // The quantity counts the rate's unit: 200,000 characters are 0.2 million, which at 15.0 makes
  // 3.0 dollars. This is worked out before r is moved into the result.
  double usd = quantity * r->usd;
  return Estimate{usd, quantity, std::move(*r), usd < settings.dont_ask_under_usd};
}

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::AudioHour: return "audio_hour";
    case Unit::MillionChars: return "million_chars";
    case Unit::Picture: return "picture";
  }
  return "audio_hour";
}

void to_json(json::Ordered& j, Unit unit) { j = std::string(unit_name(unit)); }

void to_json(json::Ordered& j, const ListedRate& r) {
  j = json::Ordered{{"engine", r.engine}, {"label", r.label}, {"unit", r.unit},
                    {"usd", r.usd},       {"listed_on", r.listed_on}, {"source", r.source}};
}

void to_json(json::Ordered& j, const Rate& r) {
  // Starting with null keeps listed_on present, and in its place, when the user's own price
  // applies.
  j = json::Ordered{{"engine", r.engine}, {"unit", r.unit}, {"usd", r.usd}, {"listed_on", nullptr}};
  if (r.listed_on) j["listed_on"] = *r.listed_on;
}

void to_json(json::Ordered& j, const Estimate& e) {
  j = json::Ordered{{"usd", e.usd}, {"quantity", e.quantity}, {"rate", e.rate}, {"under_dont_ask", e.under_dont_ask}};
}

void check_picture(const Settings& settings, keys::KeyStore& keys, keys::KeyId key, const char* no_key,
                   std::string_view price_key, bool confirmed) {
  // Comes before the confirmed test, so accepting the cost does not get past a missing key.
  if (!keys.is_set(key)) throw Error::message(no_key);
  if (confirmed) return;  // the amount the user accepted is not compared again
  const auto price = estimate(settings, price_key, 1);
  // At the listed 0.08 for gemini_art, a limit of 0.10 lets the picture through, while a limit of
  // exactly 0.08 still asks.
  if (price && !price->under_dont_ask) throw Error::message("Confirm the estimated cost before starting.");
}

json::Ordered estimate_json(const std::optional<Estimate>& e) {
  if (!e) return nullptr;
  return *e;
}

}  // namespace varnelle::cost
