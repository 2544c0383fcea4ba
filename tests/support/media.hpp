// Test support: tiny real media made with ffmpeg's lavfi sources.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "core/media/helpers.hpp"
#include "fakes/fake_program.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace varnelle::testing {

// Where make_media keeps what it made from ffmpeg's own sources, to copy it
// instead of making it again: none (the default) makes every file afresh.
// Test processes may share one folder (the write search's, in the build
// folder): a file lands there whole, by a rename, under a name made of what
// makes it (the ffmpeg program and every argument but the output's name).
inline std::filesystem::path& media_cache() {
  static std::filesystem::path folder;
  return folder;
}

// Runs ffmpeg quietly with `args` after "-nostdin -v error -y"; true when it
// succeeded. The output is the last argument.
inline bool make_media(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-nostdin", "-v", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  const std::filesystem::path program = ffmpeg::find_tool("ffmpeg");
  // Only what ffmpeg makes from its own sources is kept: a file it reads
  // could change between two makings.
  bool kept_ok = !media_cache().empty() && !args.empty();
  for (std::size_t i = 0; kept_ok && i < args.size(); ++i)
    if (args[i] == "-i") kept_ok = i >= 2 && args[i - 2] == "-f" && args[i - 1] == "lavfi";
  if (!kept_ok) return process::run({program, all, {}, {}}).success();

  std::error_code ec;
  const std::filesystem::path out = args.back();
  const std::filesystem::path real = std::filesystem::canonical(program, ec);
  std::string what = real.string() + "\n" + std::to_string(std::filesystem::file_size(real, ec)) + "\n" +
                     std::to_string(std::filesystem::last_write_time(real, ec).time_since_epoch().count()) + "\n";
  for (std::size_t i = 0; i + 1 < args.size(); ++i) what += args[i] + "\n";
  const std::filesystem::path kept = media_cache() / (digest::sha256_hex(what) + out.extension().string());
  if (!std::filesystem::exists(kept, ec)) {
    static std::atomic<int> makings{0};
    const std::filesystem::path making =
        media_cache() / (".making-" + std::to_string(::getpid()) + "-" + std::to_string(makings++));
    std::filesystem::create_directories(making);
    all.back() = (making / ("made" + out.extension().string())).string();
    const bool made = process::run({program, all, {}, {}}).success();
    if (made) std::filesystem::rename(all.back(), kept, ec);  // another process's, alike, may stand there
    std::filesystem::remove_all(making, ec);
    if (!made) return false;
  }
  std::filesystem::create_directories(out.parent_path(), ec);
  return std::filesystem::copy_file(kept, out, std::filesystem::copy_options::overwrite_existing, ec) && !ec;
}

// A 64x48 video with a sine tone (half a second unless told), in the
// container `path` names.
inline bool make_video(const std::filesystem::path& path, double seconds = 0.5) {
  std::filesystem::create_directories(path.parent_path());
  const std::string length = std::to_string(seconds);
  return make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + length, "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=" + length, "-shortest", path.string()});
}

// A width x height video of a lively test picture with a key frame every
// half second, with a tone unless `sound` is false.
inline bool make_clip(const std::filesystem::path& path, int width, int height, double seconds, bool sound = true) {
  std::filesystem::create_directories(path.parent_path());
  const std::string length = std::to_string(seconds);
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                    ":rate=10:duration=" + length};
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + length});
  args.insert(args.end(), {"-g", "5", "-pix_fmt", "yuv420p", path.string()});
  return make_media(args);
}

// A mono 48 kHz 16-bit WAV of a sine tone.
inline bool make_tone(const std::filesystem::path& path, double seconds, int frequency = 300) {
  std::filesystem::create_directories(path.parent_path());
  return make_media({"-f", "lavfi", "-i",
                     "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds), "-ac",
                     "1", "-ar", "48000", "-c:a", "pcm_s16le", path.string()});
}

// The bytes of the MP4 `whole` as a full disk cuts it off: ffmpeg writes the
// index ("moov") last, so they end `into` bytes past the start of the index's
// first `box` box ("moov" itself or one inside it). Cut at the index's start,
// ffprobe refuses the file; inside the index, it reads no stream, or a lone
// data stream when the cut falls in the first track after its header ("mdia").
inline std::string cut_off_mp4(const std::string& whole, std::string_view box, std::size_t into) {
  const std::size_t index = whole.rfind("moov");
  const std::size_t at = box == "moov" ? index : whole.find(box, index);
  return whole.substr(0, at - 4 + into);  // a box starts with its 4-byte size
}

// Where the first `box` box inside the MP4 `mp4`'s track of `handler`
// ("vide", "soun") starts, found by walking the box headers; "trak" is the
// track's own box. npos when there is none.
inline std::size_t track_box(const std::string& mp4, std::string_view handler, std::string_view box) {
  struct Box { std::string type; std::size_t at, size; };
  std::vector<Box> boxes;  // depth first through the index's containers
  const auto walk = [&](auto& self, std::size_t from, std::size_t to) -> void {
    for (std::size_t at = from; at + 8 <= to;) {
      std::size_t size = 0;
      for (std::size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(mp4[at + i]);
      if (size < 8 || size > to - at) return;
      const std::string type = mp4.substr(at + 4, 4);
      boxes.push_back({type, at, size});
      if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl")
        self(self, at + 8, at + size);
      at += size;
    }
  };
  walk(walk, 0, mp4.size());
  for (const Box& trak : boxes) {
    if (trak.type != "trak") continue;
    const auto in_track = [&](std::string_view type) {
      return std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) {
        return b.type == type && b.at > trak.at && b.at < trak.at + trak.size;
      });
    };
    // A handler box: 8 bytes of header, 4 of version and flags, 4 unused, then its type.
    const auto hdlr = in_track("hdlr");
    if (hdlr == boxes.end() || mp4.compare(hdlr->at + 16, 4, handler) != 0) continue;
    if (box == "trak") return trak.at;
    const auto found = in_track(box);
    return found == boxes.end() ? std::string::npos : found->at;
  }
  return std::string::npos;
}

// The ways an "ffprobe" in a helper folder can fail to judge any file: the
// body of its script, or none for a file that is no program at all.
struct BrokenProbe {
  const char* name;
  const char* script;
};
inline constexpr BrokenProbe kBrokenProbes[] = {
    {"killed", "kill -KILL $$"},
    {"cannot start", nullptr},
    // As after a partial upgrade: ffprobe never runs.
    {"a library missing",
     "echo 'ffprobe: error while loading shared libraries: libavdevice.so.59: cannot open shared object file: "
     "No such file or directory' >&2\nexit 127"},
    {"not allowed to run (a wrapper)", "echo 'ffprobe: Permission denied' >&2\nexit 126"},
    // ffprobe 5.1 exits 1 with an empty JSON report on a file it refuses.
    {"status 1, no report", "echo 'Unrecognized option' >&2\nexit 1"},
    {"status 1, a report cut short", "printf '{\\n    \"streams\": [\\n'\nexit 1"},
    {"a report that is not JSON", "echo 'not json'"},
};

// Puts such an "ffprobe" into `bin`.
inline void put_broken_ffprobe(const std::filesystem::path& bin, const BrokenProbe& how) {
  if (how.script) {
    fakes::write_program(bin, "ffprobe", how.script);
    return;
  }
  const std::filesystem::path probe = bin / "ffprobe";
  std::filesystem::create_directories(bin);
  std::ofstream(probe) << "not a program\n";
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
}

// A folder for VARNELLE_BIN_DIR whose "ffmpeg" runs the real one with
// SIGXFSZ ignored and files limited to `blocks` blocks of sh's ulimit -f
// (512 bytes each in dash): a write past the limit fails with "File too
// large", as one on a full disk fails with "No space left on device".
inline std::filesystem::path size_limited_ffmpeg(int blocks) {
  const std::filesystem::path real = ffmpeg::find_tool("ffmpeg");
  const std::filesystem::path bin = temp_dir("limited-bin");
  fakes::write_program(bin, "ffmpeg",
                       "trap '' XFSZ\nulimit -f " + std::to_string(blocks) + "\nexec '" + real.string() + "' \"$@\"");
  return bin;
}

}  // namespace varnelle::testing
