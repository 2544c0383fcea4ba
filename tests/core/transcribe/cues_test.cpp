/*
 * Tests how heard words are grouped into subtitle cues, marked for review and given speaker
 * numbers. The helpers build a Heard value from a short spec or from hand-timed words, cues::build
 * turns it into cues with one review each, and describe() flattens both into a single string that
 * a table row can state in full. Later tests pass generated replies through the Scribe parser, to
 * check rules that hold whatever the input and to compare one long result with stored files. The
 * JSON form of the rules and flags is tested last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/files.hpp"
#include "core/engines/speech/scribe.hpp"
#include "core/transcribe/cues.hpp"
#include "fakes/scribe_replies.hpp"

namespace varnelle::transcribe {
namespace {

using engines::Heard;
using engines::Word;
using cues::Flag;

// Words from "one two. three": each lasts 0.5 s with 0.1 s between them;
// "B:three" gives the word a speaker label.
Heard words(const std::string& spec, std::optional<float> confidence = std::nullopt) {
  Heard heard;
  std::istringstream in(spec);
  std::string token;
  double t = 0;
  while (in >> token) {
    Word w;
    // Only a one-letter label followed by some text is split off, so a bare "B:" would stay a
    // word.
    if (token.size() > 2 && token[1] == ':') {
      w.speaker = token.substr(0, 1);
      token = token.substr(2);
    }
    // Words after the first carry their own leading space, so joining the texts gives the line
    // without adding separators.
    w.text = (heard.words.empty() ? "" : " ") + token;
    w.start = t;
    w.end = t + 0.5;
    w.confidence = confidence;
    // Word i, counted from 0, starts at 0.6 * i seconds. Two words therefore span 0 to 1100 ms,
    // which the max_ms rows below rely on.
    t += 0.6;
    // One labelled word is enough to mark the whole reply as having speakers.
    heard.has_speakers = heard.has_speakers || w.speaker.has_value();
    heard.has_confidence = heard.has_confidence || confidence.has_value();
    heard.words.push_back(std::move(w));
  }
  return heard;
}

// The text is taken as given, so a word that follows another has to bring its leading space.
Word word(std::string text, double start, double end, std::optional<std::string> speaker = std::nullopt,
          std::optional<float> confidence = std::nullopt) {
  return Word{std::move(text), std::move(speaker), confidence, start, end};
}

Heard reply(std::vector<Word> list) {
  Heard heard;
  for (const auto& w : list) {
    heard.has_speakers = heard.has_speakers || w.speaker.has_value();
    heard.has_confidence = heard.has_confidence || w.confidence.has_value();
  }
  // The list is moved only after the loop above has read it.
  heard.words = std::move(list);
  return heard;
}

// Limits this wide are out of reach for these short inputs, so only sentence ends, pauses and
// speaker changes can cut.
constexpr cues::CueRules kWide{1000, 60000};

// "text" per cue, with its flags after a colon, cues separated by " | ".
std::string describe(const cues::Built& built) {
  std::string out;
  for (std::size_t i = 0; i < built.cues.size(); ++i) {
    if (i) out += " | ";
    out += built.cues[i].text;
    // Reviews are matched to cues by index, so both lists must have the same length and order.
    for (std::size_t f = 0; f < built.reviews[i].flags.size(); ++f)
      out += std::string(f ? "," : ":") + std::string(cues::flag_name(built.reviews[i].flags[f]));
  }
  return out;
}

TEST(CueBuilder, CutRules) {
  struct Case { const char* name; Heard heard; cues::CueRules rules; const char* cues; };
  // Spaces count towards max_chars: "one two, three four" is exactly 19, and " five" would make it
  // 24, so the cue is cut and the break moves back to the comma after "two". With a limit of 8,
  // "one, two" is full but has only two words, so the cut stays where the limit fell. A word is
  // never split, even when it alone is over the limit.
  const Case cases[] = {
      {"sentence end, even a one-word cue", words("Yes. we go"), kWide, "Yes. | we go"},
      {"question, ellipsis and wide marks", words("Why? wait\u2026 \u597D\u3002 \u662F\uFF01 ok"), kWide,
       "Why? | wait\u2026 | \u597D\u3002 | \u662F\uFF01 | ok"},
      {"closing quote and bracket after the mark", words("He said \u201Cstop.\u201D (really.) then left"), kWide,
       "He said \u201Cstop.\u201D | (really.) | then left"},
      {"opening quote after the mark is no end", words("He said stop.\u201C then left"), kWide,
       "He said stop.\u201C then left"},
      {"speaker change", words("A:one A:two B:three B:four"), kWide, "one two | three four"},
      {"a clause break looked back to", words("one two, three four five"), {19, 60000},
       "one two, | three four five"},
      {"a comma on the last word does not count", words("one two three four, five"), {19, 60000},
       "one two three four, | five"},
      {"a comma on the first word does not count", words("one, two three four five"), {19, 60000},
       "one, two three four | five"},
      {"under three words no look-back", words("one, two three"), {8, 60000}, "one, two | three"},
      {"exactly max_chars fits", words("ab cd"), {5, 60000}, "ab cd"},
      {"one character over", words("ab cd"), {4, 60000}, "ab | cd"},
      {"exactly max_ms fits", words("ab cd"), {1000, 1100}, "ab cd"},
      {"one millisecond over", words("ab cd"), {1000, 1099}, "ab | cd"},
      {"a word longer than the limits", words("abcdefgh ij"), {3, 60000}, "abcdefgh | ij"},
      {"max_chars 0 gives one word per cue", words("a b c"), {0, 60000}, "a | b | c"},
      {"a sentence end wins over the limit", words("one two. three"), {3, 60000}, "one | two. | three"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(cues::build(c.heard, c.rules)), c.cues) << c.name;

  // A pause of 1000 ms ends a cue; 999 ms does not.
  const auto pause = [](double gap) {
    // Neither word ends a sentence or has a speaker, which leaves the gap as the only thing that
    // can cut.
    return describe(cues::build(reply({word("a", 0, 0.6), word(" b", 0.6 + gap, 1.2 + gap)}), kWide));
  };
  EXPECT_EQ(pause(1.0), "a | b");
  EXPECT_EQ(pause(0.999), "a b");
}

TEST(CueBuilder, ReviewFlags) {
  struct Case { const char* name; Heard heard; const char* cues; };
  // The limits are strict: 0.49 is flagged and 0.5 is not, 499 ms is and 500 ms is not. An overlap
  // of 51 ms (1.051 against 1.0) is flagged on the cue that runs over, not on the one it runs
  // into. An uncertain speaker needs the same other speaker on both sides, so a run at either end
  // or between two different speakers is left alone.
  const Case cases[] = {
      {"low confidence below one half",
       reply({word("a.", 0, 0.6, {}, 0.49f), word(" b.", 1, 1.6, {}, 0.5f), word(" c.", 2, 2.6)}),
       "a.:low_confidence | b. | c."},
      {"very short under 500 ms", reply({word("a.", 0, 0.499), word(" b.", 1, 1.5)}), "a.:very_short | b."},
      {"overlap over 50 ms",
       reply({word("a", 0, 1.051, "A"), word(" b", 1.0, 1.6, "B"), word(" c", 1.6, 2.2, "B")}),
       "a:overlap | b c:overlap"},
      {"50 ms is no overlap", reply({word("a", 0, 1.05, "A"), word(" b", 1.0, 1.6, "B")}), "a | b"},
      {"one-word run inside another's talk", words("A:a A:b A:c B:d A:e A:f A:g"),
       "a b c | d:uncertain_speaker | e f g"},
      {"a run between different speakers", words("A:a A:b A:c B:d C:e C:f C:g"), "a b c | d | e f g"},
      {"a short run at the start or the end", words("B:x A:a A:b A:c B:y"), "x | a b c | y"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(cues::build(c.heard, kWide)), c.cues) << c.name;

  // Four words of another speaker: marked under 600 ms, not from 600 ms on.
  const auto run_of_four = [](double step) {
    std::vector<Word> list = {word("a", 0, 0.5, "A"), word(" b", 0.6, 1.1, "A"), word(" c", 1.2, 1.7, "A")};
    // Each word starts where the one before ends, so the run lasts 4 * step: 560 ms for 0.14 and
    // 600 ms for 0.15. Both are over 500 ms, which keeps very_short out of the result.
    for (int i = 0; i < 4; ++i) list.push_back(word(" x", 1.8 + i * step, 1.8 + i * step + step, "B"));
    list.push_back(word(" d", 4, 4.5, "A"));
    return describe(cues::build(reply(list), kWide));
  };
  EXPECT_EQ(run_of_four(0.14), "a b c | x x x x:uncertain_speaker | d");
  EXPECT_EQ(run_of_four(0.15), "a b c | x x x x | d");
}

TEST(CueBuilder, ChecksConfidenceAndTimes) {
  // The checks tell which flags the input made possible at all. Without confidences or speaker
  // labels the matching flags are absent here, so a cue without them was not tested for them
  // rather than found good.
  const auto checks = [](const Heard& h) { return cues::build(h, kWide).checks; };
  EXPECT_EQ(checks(words("a b")), std::vector<Flag>{Flag::VeryShort});
  EXPECT_EQ(checks(words("a b", 0.9f)), (std::vector<Flag>{Flag::LowConfidence, Flag::VeryShort}));
  EXPECT_EQ(checks(words("A:a b")),
            (std::vector<Flag>{Flag::VeryShort, Flag::Overlap, Flag::UncertainSpeaker}));
  const auto empty = cues::build(Heard{}, kWide);
  EXPECT_TRUE(empty.cues.empty() && empty.reviews.empty() && empty.labels.empty());
  EXPECT_EQ(empty.checks, std::vector<Flag>{Flag::VeryShort});

  // The lowest confidence, NaN passed over; a cue without any has none.
  const auto built = cues::build(
      reply({word("a", 0, 1, {}, 0.8f), word(" b.", 1, 2, {}, std::numeric_limits<float>::quiet_NaN()),
             word(" c", 3, 4, {}, 0.7f), word(" d.", 4, 5, {}, 0.6f), word(" e.", 6, 7)}),
      kWide);
  ASSERT_EQ(built.reviews.size(), 3u);
  // The NaN of " b." is skipped, which leaves 0.8. The next cue takes the lower of 0.7 and 0.6.
  EXPECT_EQ(built.reviews[0].confidence, 0.8f);
  EXPECT_EQ(built.reviews[1].confidence, 0.6f);
  EXPECT_EQ(built.reviews[2].confidence, std::nullopt);
  EXPECT_TRUE(built.reviews[2].flags.empty());

  // Times: halves round away from zero, negative and NaN count as 0, a cue
  // lasts at least 1 ms.
  const auto one = cues::build(reply({word("a.", 1.0005, 1.0005)}), kWide);
  // 1.0005 s is 1000.5 ms and rounds to 1001; the end rounds to the same value and is pushed on by
  // 1 ms.
  EXPECT_EQ(one.cues[0].start_ms, 1001u);
  EXPECT_EQ(one.cues[0].end_ms, 1002u);
  EXPECT_EQ(describe(one), "a.:very_short");
  const auto odd = cues::build(reply({word("a.", -3, std::nan("")), word(" b.", 1e30, 1e30)}), kWide);
  EXPECT_EQ(odd.cues[0].start_ms, 0u);
  EXPECT_EQ(odd.cues[0].end_ms, 1u);
  // 1e30 s is far beyond 64 bits and is held at the maximum. The end stays there as well, since
  // one more millisecond would wrap round to 0.
  EXPECT_EQ(odd.cues[1].start_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(odd.cues[1].end_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(CueBuilder, SpeakersNumberedByFirstAppearanceUpTo32) {
  std::vector<Word> list;
  // The full stop makes each word a cue of its own, so the cue index equals the word index below.
  for (int i = 0; i < 34; ++i) list.push_back(word(" w.", i, i + 0.5, "L" + std::to_string(i)));
  list.push_back(word(" again.", 40, 41, "L1"));
  list.push_back(word(" none.", 42, 43));
  const auto built = cues::build(reply(list), kWide);
  ASSERT_EQ(built.labels.size(), 32u);
  EXPECT_EQ(built.labels.front(), "L0");
  EXPECT_EQ(built.labels.back(), "L31");
  EXPECT_EQ(built.cues[0].speaker, 1);
  EXPECT_EQ(built.cues[31].speaker, 32);
  // The labels past the 32nd, L32 and L33, share number 32 and are not added to the labels.
  EXPECT_EQ(built.cues[32].speaker, 32);
  EXPECT_EQ(built.cues[33].speaker, 32);
  EXPECT_EQ(built.cues[34].speaker, 2);
  EXPECT_EQ(built.cues[35].speaker, std::nullopt);
}

// Every cue numbered in turn, starting in order, and every word kept once.
TEST(CueBuilder, RandomRepliesKeepEveryWordOnce) {
  // Fixed seeds let a failing case be repeated from the number in its message.
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    fakes::Lcg rng(seed);
    const Heard heard = scribe::Scribe().parse(fakes::scribe_reply(seed, 20 + rng.below(150), 2 + rng.below(3)));
    const cues::CueRules rules{rng.below(90), 1000 + rng.below(9000)};
    const auto built = cues::build(heard, rules);
    ASSERT_EQ(built.reviews.size(), built.cues.size());
    std::string joined;
    for (std::size_t i = 0; i < built.cues.size(); ++i) {
      const auto& cue = built.cues[i];
      ASSERT_EQ(cue.n, i + 1) << "seed " << seed;
      ASSERT_EQ(built.reviews[i].n, cue.n);
      ASSERT_GT(cue.end_ms, cue.start_ms);
      if (i) {
        // Only the starts must be in order; a cue may still run past the start of the next.
        ASSERT_GE(cue.start_ms, built.cues[i - 1].start_ms) << "seed " << seed << " cue " << cue.n;
      }
      // A cue's text drops the leading space of its first word, so one space is put back between
      // cues before the comparison with the raw words.
      joined += (i ? " " : "") + cue.text;
    }
    std::string expected;
    for (const auto& w : heard.words) expected += w.text;
    EXPECT_EQ(joined, expected) << "seed " << seed;
  }
}

// A ten-minute reply against its reviewed cues; set VARNELLE_UPDATE_GOLDEN=1
// to write the expected files again after a deliberate change.
TEST(CueBuilder, TenMinuteReplyGolden) {
  const auto heard = scribe::Scribe().parse(fakes::scribe_reply(2026, 600));
  const auto built = cues::build(heard, {42, 7000});
  json::Ordered reviews = built.reviews;
  const std::string srt_text = srt::write(built.cues);
  const std::string review_text = json::pretty(reviews) + "\n";
  // The folder is found from this source file's path, so the source tree must be there when the
  // test runs, and an update writes straight into it.
  const auto dir = std::filesystem::path(__FILE__).parent_path() / "golden";
  // The comparisons below then read what was just written and pass, so after an update the changes
  // have to be judged in the files themselves.
  if (std::getenv("VARNELLE_UPDATE_GOLDEN")) {
    std::ofstream(dir / "ten_minutes.srt", std::ios::binary) << srt_text;
    std::ofstream(dir / "ten_minutes.reviews.json", std::ios::binary) << review_text;
  }
  EXPECT_EQ(srt_text, read_bytes(dir / "ten_minutes.srt"));
  EXPECT_EQ(review_text, read_bytes(dir / "ten_minutes.reviews.json"));
  // Labels stand in order of first appearance, which is why speaker_2 comes before speaker_1.
  EXPECT_EQ(built.labels, (std::vector<std::string>{"speaker_0", "speaker_2", "speaker_1"}));
}

}  // namespace
}  // namespace varnelle::transcribe

namespace varnelle::transcribe {
namespace {

TEST(CueJson, RulesAndFlags) {
  json::Ordered j = cues::CueRules{42, 7000};
  EXPECT_EQ(json::compact(j), R"({"max_chars":42,"max_ms":7000})");
  // Keys may come in any order and unknown ones are ignored, but a missing or repeated known key
  // is an error.
  EXPECT_EQ(json::read<cues::CueRules>(R"({"max_ms":7000,"max_chars":42,"other":1})"), (cues::CueRules{42, 7000}));
  const auto error = [](std::string text) {
    try {
      json::read<cues::CueRules>(std::move(text));
    } catch (const Error& e) {
      return e.text();
    }
    // A text that is read without an error yields this marker, so the substring checks below fail
    // instead of passing unnoticed.
    return std::string("(read)");
  };
  EXPECT_THAT(error(R"({"max_chars":42})"), ::testing::HasSubstr("missing field `max_ms`"));
  EXPECT_THAT(error(R"({"max_chars":42,"max_chars":43,"max_ms":1})"), ::testing::HasSubstr("duplicate field `max_chars`"));
  EXPECT_EQ(json::read<std::vector<cues::Flag>>(R"(["uncertain_speaker","low_confidence"])"),
            (std::vector<cues::Flag>{cues::Flag::UncertainSpeaker, cues::Flag::LowConfidence}));
  // Flag names must match exactly, including the case of their letters.
  EXPECT_THROW(json::read<std::vector<cues::Flag>>(R"(["Overlap"])"), Error);
}

}  // namespace
}  // namespace varnelle::transcribe
