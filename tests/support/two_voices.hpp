// Test support: a film folder that the guess of who is male or female listens
// to: its record, its Khmer subtitles and its sound "film.wav" of 10 s, speaker
// S1 low (120 Hz) in the first 5 s, S2 high (220 Hz) in the next 5.
#pragma once
#include <filesystem>

#include "support/files.hpp"
#include "support/media.hpp"

namespace varnelle::testing {

// False when ffmpeg could not make the sound.
inline bool make_two_voices(const std::filesystem::path& dir) {
  write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1,"source":"film.wav"})");
  write_text(dir / "film.km.srt",
             "1\n00:00:00,500 --> 00:00:04,000\n[S1] low\n\n2\n00:00:05,500 --> 00:00:09,000\n[S2] high\n");
  return make_media({"-f", "lavfi", "-i",
                     "aevalsrc=if(lt(t\\,5)\\,0.5*sin(2*PI*120*t)\\,0.5*sin(2*PI*220*t)):s=16000:d=10",
                     (dir / "film.wav").string()});
}

}  // namespace varnelle::testing
