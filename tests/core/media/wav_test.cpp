#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/media/wav.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::wav {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

std::string u32le(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string u16le(std::uint16_t v) { return u32le(v).substr(0, 2); }

std::string chunk(const std::string& id, const std::string& body, std::uint32_t size) {
  return id + u32le(size) + body;
}
std::string chunk(const std::string& id, const std::string& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}

std::string fmt_body(std::uint16_t code, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return u16le(code) + u16le(channels) + u32le(rate) + u32le(rate * channels * bits / 8) +
         u16le(static_cast<std::uint16_t>(channels * bits / 8)) + u16le(bits);
}

std::string riff(const std::string& chunks) { return "RIFF" + u32le(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

const std::string kCanonicalFmt = chunk("fmt ", fmt_body(1, 1, 48000, 16));
// Samples 1, -2, 3 as little-endian bytes.
const std::string kThree = std::string("\x01\x00\xFE\xFF\x03\x00", 6);

TEST(Wav, HeaderDescribesTheCanonicalForm) {
  const auto h = header(3);
  const std::string bytes(h.begin(), h.end());
  EXPECT_EQ(bytes, "RIFF" + u32le(42) + "WAVE" + kCanonicalFmt + "data" + u32le(6));
  // The sizes are 32-bit and wrap as written.
  const auto big = header(std::uint64_t{1} << 31);
  EXPECT_EQ(std::string(big.begin() + 40, big.end()), u32le(0));
}

TEST(Wav, DecodeAcceptsOnlyTheCanonicalForm) {
  struct Case { const char* name; std::string bytes; std::string outcome; };
  const std::string no = "The audio is not a 48 kHz mono 16-bit WAV: ";
  const Case cases[] = {
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), no + "no RIFF/WAVE header."},
      {"not RIFF", "RIFX" + u32le(4) + "WAVE", no + "no RIFF/WAVE header."},
      {"head without chunks", "RIFF" + u32le(4) + "WAVE", no + "no data chunk."},
      {"44.1 kHz stereo", riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + chunk("data", kThree)),
       no + "format 1, 2 channel(s), 44100 Hz, 16-bit."},
      {"32-bit float at 48 kHz mono", riff(chunk("fmt ", fmt_body(3, 1, 48000, 32)) + chunk("data", kThree)),
       no + "format 3, 1 channel(s), 48000 Hz, 32-bit."},
      {"data before fmt", riff(chunk("data", kThree) + kCanonicalFmt), no + "no fmt chunk before the data."},
      {"short fmt is ignored", riff(chunk("fmt ", fmt_body(1, 1, 48000, 16).substr(0, 14)) + chunk("data", kThree)),
       no + "no fmt chunk before the data."},
      {"canonical", riff(kCanonicalFmt + chunk("data", kThree)), "1 -2 3"},
      {"LIST before fmt, odd size padded",
       riff(chunk("LIST", std::string("abc\0", 4), 3) + kCanonicalFmt + chunk("data", kThree)), "1 -2 3"},
      {"a later fmt replaces an earlier one",
       riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + kCanonicalFmt + chunk("data", kThree)), "1 -2 3"},
      {"data claims more than the file", riff(kCanonicalFmt + chunk("data", kThree, 1000)), "1 -2 3"},
      {"odd last byte dropped", riff(kCanonicalFmt + chunk("data", kThree + "\x07", 7)), "1 -2 3"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      for (std::int16_t s : decode(c.bytes)) got += (got.empty() ? "" : " ") + std::to_string(s);
    } catch (const Error& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

TEST(Wav, WriteAndReadGiveBackTheSamples) {
  const fs::path file = testing::temp_dir("wav") / "clip.wav";
  const Samples samples = {0, 1, -1, 32767, -32768, 1234};
  write(file, samples);
  EXPECT_EQ(fs::file_size(file), 44u + 2 * samples.size());
  EXPECT_EQ(read(file), samples);
  EXPECT_FALSE(fs::exists(file.parent_path() / "clip.tmp~"));
  EXPECT_NE(error_text([&] { read(file.parent_path() / "none.wav"); }).find("No such file"), std::string::npos);
}

TEST(Wav, WholeSamplesTrustOnlyAFileThatHoldsThemAll) {
  const fs::path dir = testing::temp_dir("whole");
  write(dir / "ours.wav", Samples(4800, 7));
  ASSERT_TRUE(testing::make_tone(dir / "ffmpeg.wav", 0.25));  // chunks before the samples
  const std::string theirs = testing::read_file(dir / "ffmpeg.wav");
  testing::write_file(dir / "cut.wav", theirs.substr(0, theirs.size() - 2));
  testing::write_file(dir / "empty.wav", "");
  testing::write_file(dir / "stereo.wav", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16)) + chunk("data", kThree)));
  struct Case { const char* name; std::optional<std::uint64_t> samples; };
  const Case cases[] = {
      {"ours", 4800}, {"ffmpeg", 12000}, {"cut", std::nullopt},
      {"empty", std::nullopt}, {"stereo", std::nullopt}, {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_samples(dir / (std::string(c.name) + ".wav")), c.samples) << c.name;
}

TEST(Wav, TrimKeepsTheLoudPart) {
  struct Case { Samples in; Samples out; };
  const Case cases[] = {
      {{0, 330, -330, 331, 0, -331, 5}, {331, 0, -331}},
      {{1, 330, -330, 0}, {}},
      {{}, {}},
      {{-32768}, {-32768}},
  };
  for (const auto& c : cases) {
    const auto kept = trim(c.in);
    EXPECT_EQ(Samples(kept.begin(), kept.end()), c.out);
  }
}

TEST(Wav, PeaksOutlineTheClip) {
  Samples second(48000, 0);
  second[0] = 32767;        // full scale: 99
  second[1200] = -32768;    // only this reaches 100
  second[47999] = 16384;    // the last piece: 50
  const auto levels = peaks(second, 40);
  ASSERT_EQ(levels.size(), 40u);
  EXPECT_EQ(levels[0], 99);
  EXPECT_EQ(levels[1], 100);
  EXPECT_EQ(levels[2], 0);
  EXPECT_EQ(levels[39], 50);
  EXPECT_EQ(peaks({}, 40), std::vector<std::uint8_t>(40, 0));
  EXPECT_EQ(peaks(Samples(41, 1000), 40).size(), 21u);  // pieces of 2
}

TEST(Wav, SilentTrackTakesMixedClips) {
  const fs::path file = testing::temp_dir("wav") / "track.wav";
  testing::write_text(file, std::string(5000, 'x'));  // an older, longer file
  {
    TrackFile track = silent(file, 1000);
    EXPECT_EQ(fs::file_size(file), 44u + 2000);
    mix_into(track, 1000, 10, Samples{20000, -20000, 5});
    mix_into(track, 1000, 10, Samples{20000, -20000, 5});  // saturates
    mix_into(track, 1000, 900, Samples(200, 7));           // only its first 100 samples fit
    mix_into(track, 1000, 1000, Samples(5, 9));            // starts past the end: nothing
  }
  EXPECT_EQ(fs::file_size(file), 44u + 2000);
  const Samples s = read(file);
  ASSERT_EQ(s.size(), 1000u);
  EXPECT_EQ(s[9], 0);
  EXPECT_EQ(s[10], 32767);
  EXPECT_EQ(s[11], -32768);
  EXPECT_EQ(s[12], 10);
  EXPECT_EQ(s[899], 0);
  EXPECT_EQ(s[900], 7);
  EXPECT_EQ(s[999], 7);
}

TEST(Wav, MixIntoAFileShorterThanItsHeaderFails) {
  const fs::path file = testing::temp_dir("wav") / "track.wav";
  TrackFile track = silent(file, 10);
  fs::resize_file(file, 44 + 4);
  EXPECT_EQ(error_text([&] { mix_into(track, 10, 0, Samples(5, 1)); }), "failed to fill whole buffer");
}

TEST(Wav, RefusesATrackPastWhatTheHeaderHolds) {
  const fs::path dir = testing::temp_dir("wav");
  // 13 h 2 min of samples.
  const std::uint64_t n = std::uint64_t{46920} * 48000;
  const std::string refusal =
      "A voice track can be at most 12 h 25 min long; this one would run 13 h 02 min. Cut the film into parts on the "
      "Split screen first.";
  EXPECT_EQ(error_text([&] { silent(dir / "new.wav", n); }), refusal);
  EXPECT_FALSE(fs::exists(dir / "new.wav"));
  testing::write_text(dir / "old.wav", "kept");
  EXPECT_NE(error_text([&] { silent(dir / "old.wav", kMaxSamples + 1); }), "no error");
  EXPECT_EQ(testing::read_text(dir / "old.wav"), "kept");
  silent(dir / "empty.wav", 0);
  EXPECT_EQ(fs::file_size(dir / "empty.wav"), 44u);
}

TEST(Wav, FileErrorsAreIoErrors) {
  const fs::path dir = testing::temp_dir("wav");
  testing::write_text(dir / "file", "x");
  EXPECT_NE(error_text([&] { write(dir / "file" / "clip.wav", Samples{1}); }), "no error");
  EXPECT_EQ(error_text([&] { silent(dir / "file" / "track.wav", 1); }), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace varnelle::wav
