/*
 * Pins how the paths of a voice track and the files next to it are derived, working on names alone
 * without touching the disk.
 */
#include <gtest/gtest.h>

#include "core/speech/track.hpp"

namespace varnelle::track {
namespace {
namespace fs = std::filesystem;

TEST(VoiceTrack, NamesTheFilesBesideATrack) {
  struct Case { fs::path track; const char* suffix; fs::path file; };
  // One lower-case ".wav" is dropped before the suffix is added, so "mix.wav.wav" keeps its first
  // and "mix.WAV" stays whole. An empty or undecodable name becomes "out".
  const Case cases[] = {
      {"/films/a/film.km.wav", "voice-timing.json", "/films/a/film.km.voice-timing.json"},
      {"/films/a/film.km.wav", "S1.wav", "/films/a/film.km.S1.wav"},
      {"/films/a/mix.WAV", "voice-timing.json", "/films/a/mix.WAV.voice-timing.json"},
      {"/films/a/mix.wav.wav", "x", "/films/a/mix.wav.x"},
      {"/films/a/track", "x", "/films/a/track.x"},
      {"/films/a/.wav", "x", "/films/a/.x"},
      {"/films/a/", "voice-timing.json", "/films/a/out.voice-timing.json"},
      {"/films/a/\xff.wav", "x", "/films/a/out.x"},
      {"film.km.wav", "x", "film.km.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(beside(c.track, c.suffix), c.file) << c.track;
}

TEST(VoiceTrack, TheTrackOfASubtitleFileReplacesItsExtension) {
  // Just the last extension is replaced, so ".km" survives.
  EXPECT_EQ(out_path("/films/a/film.km.srt"), "/films/a/film.km.wav");
  EXPECT_EQ(out_path("/films/a/notes"), "/films/a/notes.wav");
}

}  // namespace
}  // namespace varnelle::track
