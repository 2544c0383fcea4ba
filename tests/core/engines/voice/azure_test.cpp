// The Azure Speech voice engine against a fake service on 127.0.0.1: its
// request, its answers and retries, and the clips it is billed for and loses.
#include "core/engines/voice/azure.hpp"

#include <gtest/gtest.h>

#include "fakes/sleeps.hpp"
#include "fakes/voice_service.hpp"
#include "support/kept.hpp"

namespace varnelle::azure {
namespace {
using namespace std::chrono_literals;
using engines::SpeakError;
using fakes::Reply;
using Waits = std::vector<std::chrono::milliseconds>;

// Everything one engine needs, with fakes for the service, the clock and the key storage. The
// order of the members matters: keys is built from store, so store must be declared before it.
struct Rig {
  fakes::VoiceService service{"/cognitiveservices/v1"};
  fakes::Sleeps sleeps;
  keystore::MemoryStore store;
  keys::KeyStore keys{store, "test"};
  // A key is saved from the start, so a test of the missing key has to remove it.
  Rig() { keys.set(keys::KeyId::AzureSpeech, "az-key"); }

  Azure engine(const std::string& region = "southeastasia") {
    // The address callback runs the region check through host(), drops its result and points to
    // the fake service. It holds a pointer to this Rig, so the engine must not outlive it.
    return Azure(region, sleeps.sleeper(), keys, [this](std::string_view r) {
      host(r);  // the region is still checked
      return service.url();
    });
  }
  // One line, kept on a shelf of its own.
  std::string outcome(const std::string& region = "southeastasia") {
    const testing::Nowhere clip;
    // Turns a clip or an error into one line of text, such as "ok: " with the clip's size or
    // "stop: " with the message, so that a table can compare them.
    return fakes::spoken([&] { return engine(region).speak("hi", "km-KH-PisethNeural", 0, 1.0f, clip.kept(), {}); });
  }
};

TEST(AzureSpeak, SendsTheLinesSsmlWithItsHeaders) {
  Rig rig;
  const testing::Nowhere kept;
  // The inputs are picked to need work: "<" and the quote must be escaped, the newline becomes a
  // space, 0.9 is written as "0.90" and -2 as "-2st".
  const std::string clip = rig.engine().speak("a < b\nc", "v\"1", -2, 0.9f, kept.kept(), {});
  // The clip is both returned and kept on the shelf under its name, with the same bytes.
  EXPECT_EQ(kept.shelf.find(kept.name), clip);
  EXPECT_EQ(clip, fakes::tone_wav());
  ASSERT_EQ(rig.service.requests().size(), 1u);
  const auto seen = rig.service.requests().at(0);
  EXPECT_EQ(seen.path, "/cognitiveservices/v1");
  EXPECT_EQ(seen.body,
            R"(<speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="km-KH">)"
            R"(<voice name="v&quot;1"><prosody rate="0.90" pitch="-2st">a &lt; b c</prosody></voice></speak>)");
  EXPECT_EQ(seen.header("Ocp-Apim-Subscription-Key"), "az-key");
  EXPECT_EQ(seen.header("Content-Type"), "application/ssml+xml");
  EXPECT_EQ(seen.header("X-Microsoft-OutputFormat"), "riff-48khz-16bit-mono-pcm");
  EXPECT_EQ(seen.header("User-Agent"), "varnelle");
  // Pitch 0 and rate 1.0 change nothing, so the prosody element is left out entirely.
  EXPECT_EQ(ssml("hi", "v", 0, 1.0f),
            R"(<speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="km-KH">)"
            R"(<voice name="v">hi</voice></speak>)");
}

TEST(AzureSpeak, EveryAnswerAndItsRetries) {
  const std::string page(400, 'x');
  const std::string audio = "ok: " + std::to_string(fakes::tone_wav().size());
  // Each row gives the scripted answers, the outcome, the number of requests and the waits between
  // them. 503 and 429 are tried up to three times, waiting 2 and then 4 seconds. A 502 page is not
  // retried, since the clip may already be billed. 401 and 403 stop the run, while 400 fails that
  // one line, quoting 158 of the 400 x's without the leading spaces.
  const fakes::AnswerCase cases[] = {
      {"audio", {{200, fakes::tone_wav()}}, audio, 1, {}},
      {"busy once", {{503, R"({"error":{"code":"ServiceUnavailable","message":"down"}})"}, {200, fakes::tone_wav()}},
       audio, 2, {2s}},
      {"a gateway's page in Azure's place", {{502, "<html>Bad Gateway</html>"}},
       "error: The reply was paid for, but its answer never came: 502 Bad Gateway came in its place, so it is lost. "
       "Try again to ask for it again; it is billed again.", 1, {}},
      {"busy three times", {{429, "slow"}},
       "stop: Azure answered 429 (busy or over the quota). Resume to try again; voiced cues are kept.", 3, {2s, 4s}},
      {"key refused", {{401, "no"}},
       "stop: Azure did not accept the key for region southeastasia (401). Check the key and the region in Settings, "
       "then resume.", 1, {}},
      {"key forbidden", {{403, "no"}},
       "stop: Azure did not accept the key for region southeastasia (403). Check the key and the region in Settings, "
       "then resume.", 1, {}},
      {"line refused with a long page", {{400, "  " + page}},
       "line failed: Azure refused this line (400: " + page.substr(0, 158) + ").", 1, {}},
      // Cut off, it says nothing of what Azure made: told as lost, never asked again.
      {"key refused, body cut off", {{401, "partial", true}}, "", 1, {}},
  };
  for (const auto& c : cases) {
    // A new Rig for each row, so that request counts and waits start from nothing.
    Rig rig;
    rig.service.script(c.script);
    const std::string got = rig.outcome();
    // A row without an outcome is checked by its beginning alone, as the rest depends on how the
    // connection broke.
    if (c.outcome.empty())
      EXPECT_TRUE(got.starts_with("error: The reply was paid for, but its answer was cut off on the way (")) << got;
    else
      EXPECT_EQ(got, c.outcome) << c.name;
    EXPECT_EQ(rig.service.answered(), c.requests) << c.name;
    EXPECT_EQ(rig.sleeps.waits, c.waits) << c.name;
  }
}

TEST(AzureSpeak, AClipLostOnTheWayIsToldAndNotAskedAgain) {
  Rig rig;
  // The shared check gets the outcome as a callback, so it can script the service and then speak
  // as often as it needs.
  fakes::expect_lost_clips_told(rig.service, "/cognitiveservices/v1", rig.sleeps, [&] { return rig.outcome(); });
}

TEST(AzureSpeak, RefusesBeforeAnyRequest) {
  const std::string bad = "` is not an Azure region id (for example southeastasia). Fix it in Settings.";
  // Region ids are lower case without spaces. A bad one is quoted back to the user, and the
  // service must have seen no request.
  for (const char* region : {"SouthEastAsia", "south east", ""}) {
    Rig rig;
    EXPECT_EQ(rig.outcome(region), "stop: `" + std::string(region) + bad);
    EXPECT_EQ(rig.service.answered(), 0u);
  }
  // The region is valid here, so the missing key alone can be what stops it.
  Rig rig;
  rig.keys.remove(keys::KeyId::AzureSpeech);
  EXPECT_EQ(rig.outcome("westus2"),
            "stop: No Azure Speech key is saved. Add it on this screen or in Settings, then resume.");
  EXPECT_EQ(rig.service.answered(), 0u);
}

// Nothing reached Azure, so nothing was billed: asked again.
TEST(AzureSpeak, AnUnreachableServiceIsTriedThreeTimes) {
  Rig rig;
  // Nothing listens on this port, so connecting fails before a request can be sent.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  // Built by hand because Rig's own engine points to the fake service, which would answer.
  Azure engine("southeastasia", rig.sleeps.sleeper(), rig.keys, [&](std::string_view) { return closed; });
  const testing::Nowhere clip;
  try {
    engine.speak("hi", "v", 0, 1.0f, clip.kept(), {});
    ADD_FAILURE() << "spoke";
  } catch (const SpeakError& e) {
    EXPECT_EQ(e.kind(), SpeakError::Kind::Stop);
    EXPECT_TRUE(e.message().starts_with("Could not reach Azure Speech: ")) << e.message();
    EXPECT_TRUE(e.message().ends_with(". Resume to try again; voiced cues are kept.")) << e.message();
    // The address must not show up in a message meant for the user.
    EXPECT_EQ(e.message().find(closed), std::string::npos) << e.message();
  }
  // Two waits mean three attempts; there is none after the last.
  EXPECT_EQ(rig.sleeps.waits, (Waits{2s, 4s}));
}

}  // namespace
}  // namespace varnelle::azure
