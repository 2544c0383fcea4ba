/*
 * Cuts timed words into cues in two passes. The first fills per-word arrays with speaker numbers,
 * millisecond times, text shapes and punctuation marks, and flags doubtful speakers and overlaps,
 * which need those arrays complete. The second walks the words once more, growing a cue until a
 * rule ends it, and emits the cue together with its review. The rest converts the rules, flags and
 * reviews to and from JSON.
 */
#include "core/transcribe/cues.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/utf8.hpp"

namespace varnelle::transcribe::cues {
namespace {

using engines::Word;
using Speaker = std::optional<std::uint8_t>;

constexpr std::uint8_t kMostSpeakers = 32;
constexpr std::uint64_t kPauseMs = 1000;
constexpr std::uint64_t kShortRunMs = 600;
// Compared with a strict less-than, so runs of one or two words are short whatever their duration.
constexpr std::size_t kShortRunWords = 3;
constexpr std::uint64_t kOverlapMs = 50;
constexpr std::uint64_t kVeryShortMs = 500;
constexpr float kLowConfidence = 0.5f;

// Word times compared in whole milliseconds; negative and NaN count as 0.
std::uint64_t ms(double seconds) {
  const double v = std::round(seconds * 1000.0);
  // Written as a negation because a comparison with NaN is false, so NaN lands here too.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first value that does not fit; casting it or anything larger would be
  // undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Stops at 0 instead of wrapping, so a word that starts before the previous one ends counts as no
// pause rather than a huge one.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_closing(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x2019 || c == 0x201D || c == U')' || c == 0x300D || c == 0x300F;
}
bool is_sentence_mark(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == 0x2026 || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}
bool is_clause_mark(char32_t c) {
  return c == U',' || c == U':' || c == U';' || c == 0xFF0C || c == 0xFF1A || c == 0xFF1B || c == 0x3001 ||
         c == 0x2014;
}

// Closing quotes and brackets are peeled off first, so `left.")` still ends a sentence; text made
// only of them does not.
bool ends_sentence(std::string_view text) {
  text = utf8::trim_end(text);
  std::size_t start = 0;
  char32_t c = utf8::last(text, &start);
  while (!text.empty() && is_closing(c)) {
    text = text.substr(0, start);
    c = utf8::last(text, &start);
  }
  return !text.empty() && is_sentence_mark(c);
}

bool ends_clause(std::string_view text) {
  text = utf8::trim_end(text);
  return !text.empty() && is_clause_mark(utf8::last(text));
}

// How a word's text adds to the trimmed length of a cue, so the limit test
// need not rebuild and trim the candidate text for every word.
struct Shape {
  std::size_t chars = 0;
  std::size_t leading = 0;   // white-space characters at the start
  std::size_t trailing = 0;  // white-space characters at the end
  bool blank = true;         // all white space (or empty)
};

// Trailing restarts at every visible character, and leading grows only until the first one: " hi "
// gives 4 characters, 1 leading and 1 trailing.
Shape shape_of(std::string_view text) {
  Shape s;
  for (std::size_t i = 0; i < text.size(); ++s.chars) {
    if (utf8::is_space(utf8::next(text, i))) {
      ++s.trailing;
      if (s.blank) ++s.leading;
    } else {
      s.blank = false;
      s.trailing = 0;
    }
  }
  return s;
}

// The shape of a cue's text with another word's text appended.
Shape join(const Shape& a, const Shape& b) {
  Shape s;
  s.chars = a.chars + b.chars;
  s.blank = a.blank && b.blank;
  // A blank first part becomes leading space as a whole: " " joined with " hi" has 2 leading
  // characters. The next line mirrors this for a blank second part.
  s.leading = a.blank ? a.chars + b.leading : a.leading;
  s.trailing = b.blank ? a.trailing + b.chars : b.trailing;
  return s;
}

// In a blank shape leading and trailing both count every character, so subtracting them would wrap
// below zero.
std::size_t trimmed_chars(const Shape& s) { return s.blank ? 0 : s.chars - s.leading - s.trailing; }

// Parallel arrays with one entry per word, all indexed by the word's position in the engine's
// list.
struct Prepared {
  std::vector<Speaker> speaker;
  std::vector<std::uint64_t> start, end;
  std::vector<bool> uncertain, overlapping, sentence_end, clause_end;
  std::vector<Shape> shape;
};

// Numbers start at 1 in order of first appearance. Each label is pushed before its number is taken
// from the list's size, which keeps labels[k-1] matched to speaker k. Words without a speaker stay
// empty.
std::vector<Speaker> number_speakers(const std::vector<Word>& words, std::vector<std::string>& labels) {
  std::vector<Speaker> out(words.size());
  std::unordered_map<std::string, std::uint8_t> table;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].speaker) continue;
    const auto found = table.find(*words[i].speaker);
    if (found != table.end()) {
      out[i] = found->second;
    } else if (labels.size() < kMostSpeakers) {
      labels.push_back(*words[i].speaker);
      table.emplace(*words[i].speaker, static_cast<std::uint8_t>(labels.size()));
      out[i] = static_cast<std::uint8_t>(labels.size());
    } else {
      out[i] = kMostSpeakers;  // every label past the 32nd shares the last number
    }
  }
  return out;
}

// A short run of one speaker inside another speaker's talk is likely a
// mislabelled word or two.
void mark_uncertain(Prepared& p) {
  struct Run { std::size_t first, last; };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < p.speaker.size(); ++i) {
    if (runs.empty() || p.speaker[i] != p.speaker[runs.back().last]) runs.push_back({i, i});
    else runs.back().last = i;
  }
  // The first and last runs are skipped because they lack a neighbour on one side. With speakers 1
  // 1 1 2 2 1, the two words of speaker 2 are marked: the run is under three words and speaker 1
  // talks on both sides.
  for (std::size_t r = 1; r + 1 < runs.size(); ++r) {
    const Run& run = runs[r];
    const bool is_short = run.last - run.first + 1 < kShortRunWords ||
                          minus(p.end[run.last], p.start[run.first]) < kShortRunMs;
    if (is_short && p.speaker[runs[r - 1].first] == p.speaker[runs[r + 1].first])
      for (std::size_t i = run.first; i <= run.last; ++i) p.uncertain[i] = true;
  }
}

void mark_overlaps(Prepared& p) {
  for (std::size_t i = 1; i < p.speaker.size(); ++i) {
    if (p.speaker[i - 1] == p.speaker[i]) continue;
    // The sum is capped so that a start near the maximum cannot wrap to a small number and mark a
    // false overlap.
    const std::uint64_t latest = p.start[i] > std::numeric_limits<std::uint64_t>::max() - kOverlapMs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : p.start[i] + kOverlapMs;
    // Both words are marked, so the cues on either side of the speaker change get the flag. With a
    // start at 1100 ms, a previous end of 1200 passes the 1150 limit, while 1150 itself does not.
    if (p.end[i - 1] > latest) p.overlapping[i - 1] = p.overlapping[i] = true;
  }
}

}  // namespace

Built build(const engines::Heard& heard, const CueRules& rules) {
  const std::vector<Word>& words = heard.words;
  const std::size_t count = words.size();
  Built out;
  if (heard.has_confidence) out.checks.push_back(Flag::LowConfidence);
  out.checks.push_back(Flag::VeryShort);
  if (heard.has_speakers) {
    out.checks.push_back(Flag::Overlap);
    out.checks.push_back(Flag::UncertainSpeaker);
  }

  Prepared p;
  p.speaker = number_speakers(words, out.labels);
  p.start.resize(count);
  p.end.resize(count);
  p.shape.resize(count);
  p.sentence_end.resize(count);
  p.clause_end.resize(count);
  p.uncertain.assign(count, false);
  p.overlapping.assign(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    p.start[i] = ms(words[i].start);
    p.end[i] = ms(words[i].end);
    p.shape[i] = shape_of(words[i].text);
    p.sentence_end[i] = ends_sentence(words[i].text);
    p.clause_end[i] = ends_clause(words[i].text);
  }
  if (heard.has_speakers) {
    mark_uncertain(p);
    mark_overlaps(p);
  }

  // Makes one cue and its review from words s to e, both included.
  const auto emit = [&](std::size_t s, std::size_t e) {
    srt::Cue cue;
    cue.n = static_cast<std::uint32_t>(out.cues.size() + 1);
    cue.start_ms = p.start[s];
    // A cue lasts at least 1 ms even if its last word ends at or before the start: 2000 to 2000
    // becomes 2000 to 2001. At the largest time there is no room to add one.
    cue.end_ms = std::max(p.end[e], cue.start_ms == std::numeric_limits<std::uint64_t>::max()
                                        ? cue.start_ms
                                        : cue.start_ms + 1);
    cue.speaker = p.speaker[s];
    std::string text;
    Review review;
    review.n = cue.n;
    bool overlap = false, uncertain = false;
    for (std::size_t i = s; i <= e; ++i) {
      text += words[i].text;
      // NaN is skipped because it would spoil the minimum; without any usable value the confidence
      // stays empty and raises no flag.
      if (const auto c = words[i].confidence; c && !std::isnan(*c))
        review.confidence = review.confidence ? std::min(*review.confidence, *c) : *c;
      overlap = overlap || p.overlapping[i];
      uncertain = uncertain || p.uncertain[i];
    }
    cue.text = std::string(utf8::trim(text));
    if (review.confidence && *review.confidence < kLowConfidence) review.flags.push_back(Flag::LowConfidence);
    if (minus(p.end[e], cue.start_ms) < kVeryShortMs) review.flags.push_back(Flag::VeryShort);
    if (overlap) review.flags.push_back(Flag::Overlap);
    if (uncertain) review.flags.push_back(Flag::UncertainSpeaker);
    out.cues.push_back(std::move(cue));
    out.reviews.push_back(std::move(review));
  };

  std::size_t s = 0;
  while (s < count) {
    // The first word is taken without testing the limits, so a single word over a limit becomes a
    // cue of its own and the loop always advances.
    Shape text = p.shape[s];
    std::size_t j = s + 1;
    std::size_t last = count - 1;  // where the cue ends when no rule cuts it
    for (; j < count; ++j) {
      // These cuts come before the limit test, so a sentence end, speaker change or pause wins
      // over a search for a clause mark.
      if (p.sentence_end[j - 1] || p.speaker[j] != p.speaker[s] || minus(p.start[j], p.end[j - 1]) >= kPauseMs) {
        last = j - 1;
        break;
      }
      const Shape candidate = join(text, p.shape[j]);
      if (trimmed_chars(candidate) > rules.max_chars || minus(p.end[j], p.start[s]) > rules.max_ms) {
        // Over a limit: prefer to cut after a clause mark, keeping at least
        // one word on each side of it.
        last = j - 1;
        // Looking back needs three words. With s = 0 and j = 6, k runs from 4 down to 1; a clause
        // mark on word 3 ends the cue there, and words 4 and 5 go to the next cue. The lower bound
        // is at least 1, so the unsigned k cannot wrap.
        if (j - s >= 3) {
          for (std::size_t k = j - 2; k >= s + 1; --k) {
            if (p.clause_end[k]) {
              last = k;
              break;
            }
          }
        }
        break;
      }
      text = candidate;
    }
    emit(s, last);
    // Words given back by a clause cut are measured afresh as the start of the next cue.
    s = last + 1;
  }
  return out;
}

// The names are also what read_record compares against, so changing one changes which stored files
// can be read.
std::string_view flag_name(Flag flag) {
  switch (flag) {
    case Flag::LowConfidence: return "low_confidence";
    case Flag::VeryShort: return "very_short";
    case Flag::Overlap: return "overlap";
    case Flag::UncertainSpeaker: return "uncertain_speaker";
  }
  return "";
}

void to_json(json::Ordered& j, const CueRules& rules) {
  j = json::Ordered::object();
  j["max_chars"] = rules.max_chars;
  j["max_ms"] = rules.max_ms;
}

void read_record(const json::Reader& r, CueRules& rules) {
  r.expect_object("struct CueRules");
  rules.max_chars = r.get<std::uint64_t>("max_chars");
  rules.max_ms = r.get<std::uint64_t>("max_ms");
}

void to_json(json::Ordered& j, Flag flag) { j = std::string(flag_name(flag)); }
void to_json(json::Value& j, Flag flag) { j = std::string(flag_name(flag)); }

void read_record(const json::Reader& r, Flag& flag) {
  if (!r.value().is_string()) r.fail_type("enum Flag");
  const auto& name = r.value().get_ref<const std::string&>();
  for (Flag f : {Flag::LowConfidence, Flag::VeryShort, Flag::Overlap, Flag::UncertainSpeaker}) {
    if (name == flag_name(f)) {
      flag = f;
      return;
    }
  }
  r.fail(fmt::format(
      "unknown variant `{}`, expected one of `low_confidence`, `very_short`, `overlap`, `uncertain_speaker`", name));
}

void to_json(json::Ordered& j, const Review& review) {
  j = json::Ordered::object();
  j["n"] = review.n;
  j["flags"] = review.flags;
  // A missing confidence is written as null, so the key is present in every record.
  j["confidence"] = review.confidence ? json::Ordered(json::f32(*review.confidence)) : json::Ordered(nullptr);
  j["checked"] = review.checked;
}

void read_record(const json::Reader& r, Review& review) {
  r.expect_object("struct Review");
  review.n = r.get<std::uint32_t>("n");
  review.flags = r.get<std::vector<Flag>>("flags");
  review.confidence = r.get_optional<float>("confidence");
  // A record without this key reads as not yet checked.
  review.checked = r.get_or<bool>("checked", false);
}

}  // namespace varnelle::transcribe::cues
