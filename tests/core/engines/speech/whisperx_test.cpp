/*
 * Checks the offline speech engine in two steps: running the add-on as a separate program, and
 * turning the segments it prints into words with text, times and speakers. The first test goes
 * through both, feeding the reply from transcribe to parse, so the token's effect is seen in the
 * add-on's calls and in the parsed result. The later tests give parse hand-written JSON and start
 * no program.
 */
#include <gtest/gtest.h>
#include <fstream>

#include "base/error.hpp"
#include "core/addons/addons.hpp"
#include "core/engines/speech/whisperx.hpp"
#include "fakes/fake_program.hpp"
#include "support/addon.hpp"
#include "support/temp_home.hpp"

namespace varnelle::whisperx {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using fakes::slurp;

// The add-on program itself under the system's Python, with stub models.
using Addon = testing::StubAddon;

TEST(WhisperX, RunsTheAddonWithTheSavedTokenAndReportsProgress) {
  Addon addon;
  struct Case { const char* name; bool fail_store; std::optional<std::string> token; bool speakers; };
  const Case cases[] = {
      {"no token: no speakers", false, std::nullopt, false},
      {"a keychain failure counts as no token", true, std::nullopt, false},
      {"a token tells the speakers apart", false, "hf_secret", true},
  };
  for (const auto& c : cases) {
    // The call log is removed before each case, so a diarize entry found below was written by this
    // run.
    fs::remove(addon.calls);
    keystore::MemoryStore store;
    keys::KeyStore keys(store, "test");
    if (c.token) keys.set(keys::KeyId::HuggingFace, *c.token);
    // A store that fails must not fail the run: this case still expects a full reply, just without
    // speakers.
    if (c.fail_store) store.fail_with("locked");
    std::vector<std::pair<float, std::string>> seen;
    const std::string reply = transcribe(
        "/films/a.wav", {"en", 2}, [&](float f, const std::string& note) { seen.emplace_back(f, note); }, {}, keys);
    // With position 0, rfind can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(reply.rfind(R"({"language":"en","segments":[)", 0), 0u) << c.name << reply;
    const engines::Heard heard = parse(reply);
    EXPECT_EQ(heard.has_speakers, c.speakers) << c.name;
    EXPECT_EQ(seen.front(), (std::pair<float, std::string>{0.02f, "Loading WhisperX"})) << c.name;
    EXPECT_EQ(slurp(addon.calls).find("diarize") != std::string::npos, c.speakers) << c.name;
  }
}

TEST(WhisperX, AnAddonThatIsNotInstalledIsWorded) {
  // No stub add-on is made here, and whatever an earlier test left in the folder is removed, so
  // the lookup has nothing to find.
  fs::remove_all(addons::dir());
  try {
    transcribe("/a.wav", {}, {}, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "The offline add-on is not installed. Install it in Settings, or choose another engine.");
  }
}

std::vector<std::string> texts(const engines::Heard& h) {
  std::vector<std::string> out;
  for (const auto& w : h.words) out.push_back(w.text);
  return out;
}

TEST(WhisperX, ParsesSegmentsIntoTimedWords) {
  struct Case { const char* name; std::string reply; std::vector<std::string> texts; std::string language; };
  // Words are trimmed first and spaced afterwards: " Hi " and "there " become "Hi" and " there".
  // The first word gets no space, and a dropped blank does not count as first, so x stands without
  // one. The language code comes out in lower case, EN as en.
  const Case cases[] = {
      {"English is spaced, across segments too",
       R"({"language":"en","segments":[{"start":0,"end":1,"words":[{"word":" Hi ","start":0,"end":0.5},{"word":"there ","start":0.5,"end":1}]},)"
       R"({"start":1,"end":2,"words":[{"word":"again","start":1,"end":2}]}]})",
       {"Hi", " there", " again"}, "en"},
      {"Japanese is not", R"({"language":"ja","segments":[{"start":0,"end":1,"words":[{"word":"a"},{"word":"b"}]}]})",
       {"a", "b"}, "ja"},
      {"blank words are dropped", R"({"language":"EN","segments":[{"start":0,"end":1,"words":[{"word":" "},{"word":"x"}]}]})",
       {"x"}, "en"},
  };
  for (const auto& c : cases) {
    const engines::Heard h = parse(c.reply);
    EXPECT_EQ(texts(h), c.texts) << c.name;
    EXPECT_EQ(h.language, c.language) << c.name;
  }
}

TEST(WhisperX, FillsMissingTimesFromTheNeighbours) {
  // The segment runs from 2 to 9. early starts at 1, before its segment, so it is moved to 2.
  // untimed begins where early ends, 3, and ends at 5, the start of the blank word, which lends
  // its time although it is dropped itself. last runs from 7 to the segment's end, 9, and takes
  // the segment's speaker S0, not S1 from the word before it.
  const engines::Heard h = parse(
      R"({"language":"en","segments":[{"start":2,"end":9,"speaker":"S0","words":[)"
      R"({"word":"early","start":1,"end":3,"score":0.5},{"word":"untimed"},{"word":" ","start":5},)"
      R"({"word":"next","start":6,"end":7,"speaker":"S1"},{"word":"last"}]}]})");
  struct Want { double start, end; std::optional<std::string> speaker; };
  const Want want[] = {{2, 3, "S0"}, {3, 5, "S0"}, {6, 7, "S1"}, {7, 9, "S0"}};
  ASSERT_EQ(h.words.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(h.words[i].start, want[i].start) << i;
    EXPECT_DOUBLE_EQ(h.words[i].end, want[i].end) << i;
    EXPECT_EQ(h.words[i].speaker, want[i].speaker) << i;
  }
  EXPECT_TRUE(h.has_confidence);
  EXPECT_TRUE(h.has_speakers);
}

TEST(WhisperX, RefusesRepliesWithoutTimedWords) {
  // Both replies are well formed but hold no words: one has no segments, the other an empty word
  // list and a segment without a list.
  for (const char* reply : {R"({"language":"en","segments":[]})",
                            R"({"language":"en","segments":[{"start":0,"end":1,"words":[]},{"start":1,"end":2}]})"}) {
    try {
      parse(reply);
      ADD_FAILURE() << reply;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "WhisperX heard speech but could not time its words.");
    }
  }
  // These fail while being read: a missing language, a null time and a repeated key.
  for (const char* reply : {R"({"segments":[]})", R"({"language":"en","segments":[{"start":null,"end":1}]})",
                            R"({"language":"en","language":"en","segments":[]})"}) {
    try {
      parse(reply);
      ADD_FAILURE() << reply;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Json) << reply;
    }
  }
}

}  // namespace
}  // namespace varnelle::whisperx
