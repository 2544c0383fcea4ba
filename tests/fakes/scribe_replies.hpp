// Realistic speech-engine replies in Scribe's format, generated from a seed:
// sentences of varied length with commas and closing quotes, turns of up to
// four speakers, a one-word interjection now and then, turn changes that
// overlap, long pauses, audio events and word confidences. The same seed
// gives the same bytes on every machine (no std distributions).
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace varnelle::fakes {

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // In [0, n).
  std::uint32_t below(std::uint32_t n) { return next() % n; }
  // In [lo, hi), in thousandths.
  double between(double lo, double hi) { return lo + (hi - lo) * below(1000) / 1000.0; }

 private:
  std::uint64_t state_;
};

// A reply of about `seconds` of talk.
inline std::string scribe_reply(std::uint64_t seed, double seconds, int speakers = 3) {
  static const char* const kWords[] = {
      "the", "we", "never", "thought", "river", "would", "rise", "so", "fast", "and", "my", "father",
      "said", "that", "it", "was", "time", "to", "leave", "village", "before", "night", "came", "but",
      "nobody", "listened", "because", "harvest", "had", "only", "just", "begun", "you", "know", "what",
      "happened", "next", "water", "reached", "school", "children", "were", "still", "inside", "everyone",
      "ran", "together", "towards", "hill", "where", "old", "temple", "stands", "today",
  };
  constexpr std::uint32_t kVocabulary = sizeof kWords / sizeof kWords[0];
  Lcg rng(seed);
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  const auto speaker_id = [](int s) { return "speaker_" + std::to_string(s); };
  const auto add = [&](const std::string& text, const char* type, double start, double end, int speaker,
                       bool with_logprob) {
    nlohmann::ordered_json item = {{"text", text}, {"type", type}, {"start", start}, {"end", end}};
    item["speaker_id"] = speaker_id(speaker);
    if (with_logprob) item["logprob"] = -rng.between(0, rng.below(60) == 0 ? 2.5 : 0.3);
    words.push_back(std::move(item));
  };

  double t = rng.between(0.2, 1.0);
  double last_start = 0;  // words start in time order, overlapping or not
  int speaker = 0;
  bool first = true;
  while (t < seconds) {
    // A turn of one to four sentences.
    const int sentences = 1 + static_cast<int>(rng.below(4));
    for (int s = 0; s < sentences && t < seconds; ++s) {
      const int length = 2 + static_cast<int>(rng.below(18));
      const bool quoted = rng.below(12) == 0;
      for (int w = 0; w < length; ++w) {
        std::string text = kWords[rng.below(kVocabulary)];
        if (w == 0) text[0] = static_cast<char>(text[0] - 'a' + 'A');
        if (w == 0 && quoted) text = "\u201C" + text;
        if (w + 1 < length && rng.below(9) == 0) text += rng.below(6) == 0 ? ";" : ",";
        if (w + 1 == length) {
          const std::uint32_t mark = rng.below(10);
          text += mark == 0 ? "?" : mark == 1 ? "!" : mark == 2 ? "\u2026" : ".";
          if (quoted) text += "\u201D";
        }
        if (!first) add(" ", "spacing", t, t, speaker, false);
        first = false;
        const double end = t + rng.between(0.12, 0.55);
        add(text, "word", t, end, speaker, true);
        last_start = t;
        t = end + rng.between(0.02, 0.18);
        // Someone else says one word in the middle of the sentence.
        if (w > 2 && w + 2 < length && rng.below(60) == 0) {
          const int other = (speaker + 1) % speakers;
          add(" ", "spacing", t, t, other, false);
          const double e = t + rng.between(0.15, 0.3);
          add("yes", "word", t, e, other, true);
          t = e + 0.05;
        }
        if (rng.below(150) == 0) {
          add("(laughs)", "audio_event", t, t + 0.8, speaker, false);
          t += 0.9;
        }
      }
      t += rng.below(8) == 0 ? rng.between(1.0, 2.5) : rng.between(0.1, 0.7);
    }
    const int next = (speaker + 1 + static_cast<int>(rng.below(speakers - 1))) % speakers;
    // Now and then the next speaker starts before the last one finished.
    if (rng.below(5) == 0) t = std::max(last_start + 0.01, t - rng.between(0.3, 0.9));
    speaker = next;
  }
  nlohmann::ordered_json reply = {{"language_code", "eng"}, {"language_probability", 0.98},
                                  {"text", "(omitted)"}, {"words", std::move(words)}};
  return reply.dump();
}

}  // namespace varnelle::fakes
