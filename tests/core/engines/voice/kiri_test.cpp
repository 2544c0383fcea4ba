// The Kiri TTS voice engine: its body and reasons, and its requests against
// a fake service on 127.0.0.1 reached through VARNELLE_KIRI_URL.
#include "core/engines/voice/kiri.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_program.hpp"
#include "fakes/sleeps.hpp"
#include "fakes/voice_service.hpp"
#include "support/kept.hpp"

namespace varnelle::kiri {
namespace {
using namespace std::chrono_literals;
using engines::SpeakError;
using fakes::Reply;
using Waits = std::vector<std::chrono::milliseconds>;

// Outer spaces stay and an inner newline becomes one space, so " two\nlines " is sent as " two
// lines ". A pace of 1.004 still counts as normal and leaves the speed field out, while 0.8 and
// 1.2 put it in.
TEST(KiriBody, SpeedOnlyOffTheNormalPaceAndLinesJoined) {
  struct Case { const char* text; float pace; const char* body; };
  const Case cases[] = {
      {"hi", 1.0f, R"({"input":"hi","model":"kiritts","response_format":"wav","voice":"Arun"})"},
      {"hi", 0.8f, R"({"input":"hi","model":"kiritts","response_format":"wav","speed":0.8,"voice":"Arun"})"},
      {"hi", 1.2f, R"({"input":"hi","model":"kiritts","response_format":"wav","speed":1.2,"voice":"Arun"})"},
      {"hi", 1.004f, R"({"input":"hi","model":"kiritts","response_format":"wav","voice":"Arun"})"},
      {" two\nlines ", 1.0f, R"({"input":" two lines ","model":"kiritts","response_format":"wav","voice":"Arun"})"},
  };
  // The compact text is compared, not parsed values, so key order and number form count too: the
  // float 0.8 widened to a double as it is would print as 0.800000011920929 and fail here.
  for (const auto& c : cases) EXPECT_EQ(json::compact(body(c.text, "Arun", c.pace)), c.body) << c.pace;
}

// A detail that is text comes first, then detail.message, then error.message; the number 5 is no
// text and is passed over. A body that is not JSON is trimmed and cut at 158 characters, here 6
// for "<html>" and 152 of the y's. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(KiriBody, ReasonFromTheFirstTextFieldElseTheBodysStart) {
  const std::string long_text(300, 'y');
  struct Case { std::string body; std::string reason; };
  const Case cases[] = {
      {R"({"detail":" no credit "})", "no credit"},
      {R"({"detail":{"message":"inner"}})", "inner"},
      {R"({"detail":5,"error":{"message":"too many"}})", "too many"},
      {R"({"detail":")" + long_text + R"("})", long_text},  // a JSON text is not cut
      {"  <html>" + long_text, "<html>" + long_text.substr(0, 152)},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.body), c.reason) << c.body;
}

// Members are built in the order written: url needs the address of service, and keys refers to
// store, so each has to stand after the one it uses.
struct Rig {
  fakes::VoiceService service{"/audio/speech"};
  // The address is asked for with surplus slashes, and the service must still see the plain path
  // /audio/speech.
  fakes::ScopedEnv url{"VARNELLE_KIRI_URL", service.url("//")};
  fakes::Sleeps sleeps;
  keystore::MemoryStore store;  // empty: the override needs no key
  keys::KeyStore keys{store, "test"};

  // One line, kept on a shelf of its own.
  std::string outcome(const std::string& text = "hi") {
    const testing::Nowhere clip;
    return fakes::spoken([&] { return Kiri(sleeps.sleeper(), keys).speak(text, "Maly", 0, 1.0f, clip.kept(), {}); });
  }
};

// The key store is empty, so the Authorization header can only come from the override's fixed key.
// The 3 passed before the pace leaves no trace in the body.
TEST(KiriSpeak, SendsTheBodyWithThePlaceholderKeyToTheOverride) {
  Rig rig;
  const testing::Nowhere clip;
  EXPECT_EQ(Kiri(rig.sleeps.sleeper(), rig.keys).speak("a\nb", "Maly", 3, 1.2f, clip.kept(), {}), fakes::tone_wav());
  ASSERT_EQ(rig.service.requests().size(), 1u);
  const auto seen = rig.service.requests().at(0);
  EXPECT_EQ(seen.path, "/audio/speech");
  EXPECT_EQ(seen.header("Authorization"), "Bearer qzmv");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"input":"a b","model":"kiritts","response_format":"wav","speed":1.2,"voice":"Maly"})");
}

// A 502 is asked again only when its body is Kiri's own JSON: up to three requests, with waits of
// 2 s and then 4 s and none after the last. An HTML 502 may hide a line already billed, so it ends
// after one request, as do the refusals.
TEST(KiriSpeak, EveryAnswerAndItsRetries) {
  const std::string page = "  " + std::string(300, 'p');
  const std::string audio = "ok: " + std::to_string(fakes::tone_wav().size());
  // The two 429 replies are told apart by their text. One that speaks of credits, in whatever
  // case, stops the job, while the other is only busy.
  const fakes::AnswerCase cases[] = {
      {"server error once", {{502, R"({"detail":"upstream"})"}, {200, fakes::tone_wav()}}, audio, 2, {2s}},
      {"a gateway's page in Kiri's place", {{502, "<html>Bad Gateway</html>"}},
       "error: The reply was paid for, but its answer never came: 502 Bad Gateway came in its place, so it is lost. "
       "Try again to ask for it again; it is billed again.", 1, {}},
      {"server error three times", {{502, R"({"detail":"upstream"})"}},
       "stop: Kiri answered 502 (upstream). Resume to try again; voiced cues are kept.", 3, {2s, 4s}},
      {"key refused", {{401, "{}"}}, "stop: Kiri did not accept the key (401). Check it in Settings, then resume.", 1,
       {}},
      {"plan too small", {{403, page}},
       "stop: Kiri refused the key (403: " + std::string(158, 'p') +
           "). API access needs the Starter plan or higher.",
       1, {}},
      {"credits spent", {{429, R"({"detail":"Monthly CREDIT limit"})"}},
       "stop: Your Kiri plan's monthly credits are used up. Voiced cues are kept; resume once the credits reset or "
       "the plan is raised.",
       1, {}},
      {"rate limit", {{429, R"({"error":{"message":"Too many requests"}})"}},
       "busy: Kiri's rate limit is reached (Too many requests). Its limits are 100 lines a minute, 1,000 an hour and "
       "5,000 a day",
       1, {}},
      {"line refused", {{422, R"({"detail":{"message":"bad voice"}})"}},
       "line failed: Kiri refused this line (422: bad voice).", 1, {}},
  };
  // Each case gets a new Rig, because the count of answered requests and the recorded waits would
  // otherwise add up across cases.
  for (const auto& c : cases) {
    Rig rig;
    rig.service.script(c.script);
    EXPECT_EQ(rig.outcome(), c.outcome) << c.name;
    EXPECT_EQ(rig.service.answered(), c.requests) << c.name;
    EXPECT_EQ(rig.sleeps.waits, c.waits) << c.name;
  }
}

TEST(KiriSpeak, AClipLostOnTheWayIsToldAndNotAskedAgain) {
  Rig rig;
  fakes::expect_lost_clips_told(rig.service, "/audio/speech", rig.sleeps, [&] { return rig.outcome(); });
}

// With the override gone and no key saved, a key lookup would end in the "No Kiri TTS key" stop.
// The long line reports its length instead, which proves that check runs first. Length is counted
// in characters: 4097 Khmer letters are 12291 bytes but are reported as 4097.
TEST(KiriSpeak, ALineTooLongFailsBeforeTheKeyIsLookedUp) {
  Rig rig;
  EXPECT_EQ(rig.outcome(std::string(4096, 'a')), "ok: " + std::to_string(fakes::tone_wav().size()));
  fakes::ScopedEnv no_override("VARNELLE_KIRI_URL", std::nullopt);
  std::string khmer;
  for (int i = 0; i < 4097; ++i) khmer += "\u1780";
  EXPECT_EQ(rig.outcome(khmer),
            "line failed: This line has 4097 characters; Kiri takes at most 4096 per request. Split the cue.");
  EXPECT_EQ(rig.outcome(), "stop: No Kiri TTS key is saved. Add it on this screen or in Settings, then resume.");
  // The one request is the 4096-character line; neither failure reached the service.
  EXPECT_EQ(rig.service.answered(), 1u);
}

}  // namespace
}  // namespace varnelle::kiri
