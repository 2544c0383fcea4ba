/*
 * Checks the test engine that voices a line as a plain sine tone made by ffmpeg. The text, voice,
 * pitch and pace are first turned into an ffmpeg source string, which is tested alone; speak()
 * then runs ffmpeg on it, once for real and otherwise with a fake or none. Failures are read
 * through outcome(), which flattens exceptions to one string. The environment variables that
 * choose the program folder and the delay are set per test and shape what speak() does.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/engines/voice/tone.hpp"
#include "core/media/wav.hpp"
#include "fakes/fake_program.hpp"
#include "support/temp_home.hpp"

namespace varnelle::engines::tone {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;

constexpr const char* kPiseth = "km-KH-PisethNeural";
constexpr const char* kSreymom = "km-KH-SreymomNeural";

// What speak() threw: the kind and message of a SpeakError, or "ok".
std::string outcome(std::string_view text, const char* voice = kPiseth, std::stop_token stop = {}) {
  try {
    Tone().speak(text, voice, 0, 1.0f, stop);
    return "ok";
  } catch (const SpeakError& e) {
    // The enum's value indexes this array, so the labels must stand in the order of
    // SpeakError::Kind.
    const char* kinds[] = {"line failed: ", "stop: ", "busy: "};
    return kinds[static_cast<int>(e.kind())] + e.message();
  } catch (const Error& e) {
    // A pause is not a SpeakError and ends up here, as "error: paused".
    return "error: " + e.text();
  }
}

// Each visible character lasts 0.075 s, divided by the pace, with a floor of 0.2 s: ten letters at
// pace 1.25 give 0.75 / 1.25 = 0.600. Pitch counts semitones, so 7 above 240 Hz is 240 * 2^(7/12)
// = 359.6, and -12 halves 150 to 75. A name that merely contains Sreymom gets the higher tone.
TEST(ToneEngine, SourceHasTheLinesLengthAndPitch) {
  struct Case { const char* text; const char* voice; int pitch; float pace; const char* frequency; const char* duration; };
  const Case cases[] = {
      {"", kPiseth, 0, 1.0f, "150.0", "0.200"},            // nothing visible: the floor
      {" \t\n\v\f\r ", kPiseth, 0, 1.0f, "150.0", "0.200"},
      {"a b\tc", kPiseth, 0, 1.0f, "150.0", "0.225"},     // three visible characters
      {"\u1780\u1781\u1782\u1783\u1784\u1785\u1786\u1787\u1788\u1789", kPiseth, 0, 1.25f, "150.0", "0.600"},
      {"ab", kPiseth, 0, 0.8f, "150.0", "0.200"},          // 0.1875 is raised to the floor
      {"ab", kSreymom, 0, 1.0f, "240.0", "0.200"},
      {"ab", kSreymom, 7, 1.0f, "359.6", "0.200"},
      {"ab", kPiseth, -12, 1.0f, "75.0", "0.200"},
      {"ab", "my-Sreymom-copy", 0, 1.0f, "240.0", "0.200"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source(c.text, c.voice, static_cast<std::int8_t>(c.pitch), c.pace),
              fmt::format("sine=frequency={}:duration={}:sample_rate=48000", c.frequency, c.duration))
        << c.text;
}

TEST(ToneEngine, SpeaksACanonicalClipThroughFfmpeg) {
  const std::string clip = Tone().speak("abc", kSreymom, 0, 1.0f, {});
  const wav::Samples samples = wav::decode(clip);
  // At 48000 samples a second, 0.225 s is 10800 samples; with two bytes each and a 44-byte header
  // the clip has 21644 bytes.
  EXPECT_EQ(samples.size(), 10800u);  // 0.225 s
  EXPECT_EQ(clip.size(), 44 + 2 * samples.size());
  // A silent clip would pass both size checks, so the peak is checked too.
  EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 1000);
}

TEST(ToneEngine, FailsOnRequestWithoutRunningAProcess) {
  const fs::path bin = testing::temp_dir("bin");
  // The file "ran" is the fake's trace: its absence shows that #fail was handled before any
  // process started.
  fakes::write_program(bin, "ffmpeg", "touch '" + (bin / "ran").string() + "'\necho '  it broke  ' >&2\nexit 3\n");
  ScopedEnv dir("VARNELLE_BIN_DIR", bin.string());
  EXPECT_EQ(outcome("say this #fail now"), "line failed: The test engine was told to fail this line.");
  EXPECT_FALSE(fs::exists(bin / "ran"));
  // The same fake, asked for a real line, runs and its failure stops the job.
  EXPECT_EQ(outcome("hello"), "stop: ffmpeg failed: it broke");
  EXPECT_TRUE(fs::exists(bin / "ran"));
}

// Both the program folder and PATH must point at empty places, or an ffmpeg installed on the
// machine would be found.
TEST(ToneEngine, WithoutFfmpegTheJobStops) {
  ScopedEnv dir("VARNELLE_BIN_DIR", testing::temp_dir("empty").string());
  ScopedEnv path("PATH", testing::temp_dir("nothing").string());
  EXPECT_EQ(outcome("hello"), "stop: ffmpeg was not found. Install it or put it on PATH.");
}

TEST(ToneEngine, DelayIsWaitedAndAPauseEndsIt) {
  {
    ScopedEnv delay("VARNELLE_FIXTURE_DELAY_MS", "+150");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome("#fail"), "line failed: The test engine was told to fail this line.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }
  // Ten minutes, so the test can end soon only if the stop request cuts the wait short.
  ScopedEnv delay("VARNELLE_FIXTURE_DELAY_MS", "600000");
  std::stop_source pause;
  std::jthread pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pause.request_stop();
  });
  EXPECT_EQ(outcome("hello", kPiseth, pause.get_token()), "error: paused");
}

}  // namespace
}  // namespace varnelle::engines::tone
