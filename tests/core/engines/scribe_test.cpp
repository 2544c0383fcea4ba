/*
 * Checks how a Scribe reply becomes a list of words, and how the reason is drawn from an error
 * body. Replies go through parse() as text, one from a fixture and the rest written inline, so no
 * network is involved. Spacing items are not words: their text is gathered and put in front of the
 * next word, so joining the words gives back the spoken text. Replies of the wrong shape must end
 * in an Error of kind Json.
 */
#include "core/engines/scribe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/error.hpp"
#include "core/read_bytes.hpp"

namespace varnelle::engines::scribe {
namespace {

// Found from this source file's own path, so the tests do not depend on the working directory.
const auto kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

Heard parse(const std::string& reply) { return Scribe().parse(reply); }

TEST(ScribeParse, ARealisticReply) {
  const Heard heard = parse(read_bytes(kFixtures / "scribe_reply.json"));
  EXPECT_EQ(heard.language, "en");
  EXPECT_TRUE(heard.has_confidence);
  EXPECT_TRUE(heard.has_speakers);
  std::string running;
  for (const auto& w : heard.words) running += w.text;
  EXPECT_EQ(running, "Did you hear that?  Yes, it's close.");  // the event's spacing stays with the next word
  ASSERT_EQ(heard.words.size(), 7u);
  // Two spaces, one from each side of the event that was dropped between them.
  EXPECT_EQ(heard.words[4].text, "  Yes,");
  EXPECT_EQ(heard.words[4].speaker, "speaker_1");
  EXPECT_DOUBLE_EQ(heard.words[0].start, 0.119);
  // The confidence is e to the power of logprob: -0.9 gives about 0.407.
  EXPECT_FLOAT_EQ(*heard.words[3].confidence, static_cast<float>(std::exp(-0.9)));
  EXPECT_DOUBLE_EQ(heard.words[6].end, 3.52);  // an end before the start ends at the start
}

TEST(ScribeParse, ItemsToWords) {
  struct Case { const char* name; std::string words; std::vector<std::string> texts; std::vector<double> starts; };
  // A missing start takes the end of the word before, or 0 for the first: in the second case "b"
  // starts at 1, where "a" ended. An empty word is kept when spacing was gathered for it.
  const Case cases[] = {
      {"word, one space, word",
       R"([{"text":"Hi","type":"word"},{"text":" ","type":"spacing"},{"text":"there","type":"word"}])",
       {"Hi", " there"}, {0, 0}},
      {"two spacings and an event before a word",
       R"([{"text":"a","type":"word","end":1},{"text":" ","type":"spacing"},{"text":"[x]","type":"audio_event"},{"text":"\n","type":"spacing"},{"text":"b","type":"word"}])",
       {"a", " \nb"}, {0, 1}},
      {"a missing start follows the last word's end",
       R"([{"text":"a","type":"word","start":1,"end":2.5},{"text":"b","type":"word","end":3}])",
       {"a", "b"}, {1, 2.5}},
      {"an empty word keeps its spacing; trailing spacing is dropped",
       R"([{"text":" ","type":"spacing","speaker_id":"s9"},{"text":"","type":"word"},{"text":" ","type":"spacing"}])",
       {" "}, {0}},
      {"only spacing", R"([{"text":" ","type":"spacing"}])", {}, {}},
  };
  for (const auto& c : cases) {
    const Heard heard = parse(R"({"words":)" + c.words + "}");
    std::vector<std::string> texts;
    std::vector<double> starts;
    for (const auto& w : heard.words) {
      texts.push_back(w.text);
      starts.push_back(w.start);
      EXPECT_EQ(w.speaker, std::nullopt) << c.name;  // a spacing's speaker is never used
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_FALSE(heard.has_speakers) << c.name;
    EXPECT_FALSE(heard.has_confidence) << c.name;
  }
  const Heard sure = parse(R"({"language_code":null,"words":[{"text":"a","type":"word","logprob":0,"speaker_id":"x"}]})");
  // A logprob of 0 is full certainty, since e to the power of 0 is 1; it must not count as
  // missing.
  EXPECT_EQ(sure.words[0].confidence, 1.0f);
  EXPECT_EQ(sure.language, std::nullopt);
  // No words at all is an empty result, not an error.
  EXPECT_TRUE(parse("{}").words.empty());
}

TEST(ScribeParse, UnreadableReplies) {
  const char* const replies[] = {
      R"({"words":[{"text":"a"}]})",                           // no type
      R"({"words":[{"text":"a","type":"word","type":"word"}]})",  // a key twice
      R"({"words":[{"text":"a","type":"word","start":"0"}]})",  // a wrong type
      R"({"words":{}})", "not json", "[]",
  };
  for (const char* reply : replies) {
    try {
      parse(reply);
      // Without this, a reply that was read after all would pass unnoticed.
      ADD_FAILURE() << "read " << reply;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Json) << reply;
    }
  }
}

TEST(ScribeReason, FromTheErrorBody) {
  EXPECT_EQ(reason(R"({"detail":{"status":"quota_exceeded","message":"Quota exceeded."}})"), "Quota exceeded.");
  EXPECT_EQ(reason(R"({"detail":"Not found"})"), "Not found");
  // A message that is not text is no reason, so the body itself is given.
  EXPECT_EQ(reason(R"({"detail":{"message":3}})"), R"({"detail":{"message":3}})");
  EXPECT_EQ(reason(std::string(300, 'x')), std::string(200, 'x'));
  // Characters, not bytes: a two-byte character counts once and is never cut.
  EXPECT_EQ(reason(std::string(199, 'x') + "\u00E9yyy"), std::string(199, 'x') + "\u00E9");
}

}  // namespace
}  // namespace varnelle::engines::scribe
