/*
 * Checks how a speech engine is chosen from text, environment and JSON, how language codes are
 * shortened, and how a saved reply is replayed in place of an engine. The choice and delay tests
 * steer the code through process-wide environment variables, which they set and clear themselves,
 * so they must not run at the same time within one process. A replay takes two steps: transcribe
 * returns the raw reply, and parse turns it into words.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "core/engines/speech/engine.hpp"
#include "core/engines/speech/fixture.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::engines {
namespace {

// The test replay keeps nothing: its reply is the job's to keep.
Paid unused_shelf() { return {paid::Shelf(testing::temp_dir("shelf")), {}}; }

TEST(EngineChoice, FromTextAndReplayOverride) {
  ::unsetenv("VARNELLE_TRANSCRIBE_FIXTURE");
  struct Case { std::optional<std::string> text; EngineChoice::Kind kind; };
  // Names match letter for letter and anything else falls back to Scribe. "Scribe" thus passes by
  // the fallback, not by a match, as "WhisperX" shows: it ends as Scribe too.
  const Case cases[] = {
      {"gemini", EngineChoice::Kind::Gemini},       {"whisperx", EngineChoice::Kind::WhisperX},
      {"assemblyai", EngineChoice::Kind::AssemblyAi}, {"scribe", EngineChoice::Kind::Scribe},
      {"Scribe", EngineChoice::Kind::Scribe},       {"WhisperX", EngineChoice::Kind::Scribe},
      {"", EngineChoice::Kind::Scribe},             {std::nullopt, EngineChoice::Kind::Scribe},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineChoice::from_text(c.text).kind(), c.kind) << c.text.value_or("(none)");

  ::setenv("VARNELLE_TRANSCRIBE_FIXTURE", "/tmp/reply.json", 1);
  // With the variable set, the replay wins over the engine asked for by name.
  EXPECT_EQ(EngineChoice::from_text("assemblyai"), EngineChoice::fixture("/tmp/reply.json"));
  ::setenv("VARNELLE_TRANSCRIBE_FIXTURE", "", 1);
  EXPECT_EQ(EngineChoice::from_text("gemini"), EngineChoice::fixture(""));
  ::unsetenv("VARNELLE_TRANSCRIBE_FIXTURE");

  EXPECT_EQ(EngineChoice::scribe().id(), "scribe_v2");
  EXPECT_EQ(EngineChoice::gemini().label(), "Gemini 3.5 Transcribe \u00B7 cloud");
  EXPECT_EQ(EngineChoice::scribe().key_id(), keys::KeyId::ElevenLabs);
  EXPECT_EQ(EngineChoice::whisperx().key_id(), std::nullopt);
  EXPECT_EQ(EngineChoice::fixture("x").id(), "fixture");
}

TEST(EngineChoice, JsonForms) {
  const auto write = [](const EngineChoice& c) {
    json::Ordered j = c;
    return json::compact(j);
  };
  EXPECT_EQ(write(EngineChoice::assemblyai()), R"("assemblyai")");
  EXPECT_EQ(write(EngineChoice::fixture("/r/reply.json")), R"({"fixture":"/r/reply.json"})");

  struct Case { const char* text; std::optional<EngineChoice> choice; };
  // The JSON form is stricter than from_text: an unknown name such as "Scribe" is an error instead
  // of a fallback. A choice without data may be a bare string or a one-key object with null; a
  // fixture needs the object with a string path.
  const Case cases[] = {
      {R"("scribe")", EngineChoice::scribe()},
      {R"("whisperx")", EngineChoice::whisperx()},
      {R"({"gemini":null})", EngineChoice::gemini()},
      {R"({"fixture":"/r/reply.json"})", EngineChoice::fixture("/r/reply.json")},
      {R"("fixture")", std::nullopt},
      {R"({"fixture":"/r","scribe":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"fixture":3})", std::nullopt},
      {R"({"fixture":null})", std::nullopt},
      {R"("Scribe")", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.choice) {
      EXPECT_EQ(json::read<EngineChoice>(c.text), *c.choice) << c.text;
    } else {
      try {
        json::read<EngineChoice>(c.text);
        ADD_FAILURE() << "read " << c.text;
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Json) << c.text;
      }
    }
  }
}

TEST(ShortLanguage, Codes) {
  struct Case { const char* code; const char* short_code; };
  // Codes are lower-cased, the Chinese ones (yue, zho, cmn) become zh, and the rest are cut to two
  // characters, not looked up: khm gives kh. The cut counts characters, not bytes: É takes two
  // bytes in UTF-8, so a two-byte cut would lose the s of "és".
  const Case cases[] = {{"ENG", "en"}, {"Yue", "zh"}, {"zho", "zh"}, {"cmn", "zh"}, {"zh-TW", "zh"},
                        {"en_US", "en"}, {"khm", "kh"}, {"k", "k"}, {"", ""}, {"\u00C9sp", "\u00E9s"}};
  for (const auto& c : cases) EXPECT_EQ(short_language(c.code), c.short_code) << c.code;
}

TEST(FixtureEngine, DelayFromTheEnvironment) {
  using std::chrono::milliseconds;
  struct Case { const char* value; milliseconds delay; };
  // The whole value must be digits with at most a plus sign in front; a unit, a space or a minus
  // turns the delay off without an error. The twenty-digit value exceeds even an unsigned 64-bit
  // number (about 1.8e19) and yields zero, not a clipped delay.
  const Case cases[] = {{"+250", milliseconds(250)}, {"250", milliseconds(250)}, {"250ms", milliseconds(0)},
                        {" 250", milliseconds(0)},   {"-250", milliseconds(0)},  {"", milliseconds(0)},
                        {"+", milliseconds(0)},      {"99999999999999999999", milliseconds(0)}};
  for (const auto& c : cases) {
    ::setenv("VARNELLE_FIXTURE_DELAY_MS", c.value, 1);
    EXPECT_EQ(fixture::delay(), c.delay) << c.value;
  }
  ::unsetenv("VARNELLE_FIXTURE_DELAY_MS");
  EXPECT_EQ(fixture::delay(), milliseconds(0));
}

TEST(FixtureEngine, ReplaysTheSavedReply) {
  const auto dir = testing::temp_dir("fixture");
  const auto replay = dir / "reply.json";
  write_atomic(replay, R"({"language_code":"eng","words":[{"text":"Hi","type":"word","start":0,"end":0.4}]})");
  const EngineChoice choice = EngineChoice::fixture(replay);
  // audio.wav is not created here, so the words can come only from the saved reply.
  const std::string bytes = choice.transcribe(dir / "audio.wav", {}, unused_shelf(), {});
  const Heard heard = choice.parse(bytes);
  ASSERT_EQ(heard.words.size(), 1u);
  EXPECT_EQ(heard.language, "en");

  try {
    EngineChoice::fixture(dir / "missing.json").transcribe(dir / "audio.wav", {}, unused_shelf(), {});
    ADD_FAILURE() << "read a missing replay";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    EXPECT_THAT(e.text(), ::testing::HasSubstr("No such file or directory"));
  }
  // An AssemblyAI reply is no Scribe reply: its words carry no `type`.
  EXPECT_THROW(choice.parse(R"({"words":[{"text":"Hi","start":0,"end":400,"confidence":0.9}]})"), Error);
}

TEST(PausableFixture, StopEndsTheDelayAtOnce) {
  const auto dir = testing::temp_dir("fixture");
  write_atomic(dir / "reply.json", "{}");
  ::setenv("VARNELLE_FIXTURE_DELAY_MS", "60000", 1);
  std::stop_source stop;
  const auto began = std::chrono::steady_clock::now();
  // Declared after the stop source it captures by reference, so the thread is joined before the
  // source is destroyed.
  std::jthread pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  try {
    fixture::Fixture(dir / "reply.json").transcribe(dir / "audio.wav", {}, unused_shelf(), stop.get_token());
    ADD_FAILURE() << "the delay ran out";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_paused());
  }
  ::unsetenv("VARNELLE_FIXTURE_DELAY_MS");
  // The delay is a minute and the stop comes after about 50 ms, so an early finish shows that the
  // wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - began, varnelle::testing::scaled(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace varnelle::engines
