// A fake yt-dlp, for tests that must hold a download or see its exact
// arguments (behaviour is tested with the real one). It lives in a folder of
// its own that VARNELLE_BIN_DIR names while the fake exists, beside a
// wrapper of the real ffmpeg that records its arguments.
//
// `yt-dlp --no-update --ignore-config --help` prints the help a modern or an
// old yt-dlp would (listing "--preset-alias" and "--progress-delta", or not).
// A download, named by the last part of its link ("https://x/a" is "a"):
//   - writes its arguments, one a line, to "argv-<name>" and adds a line to "runs";
//   - prints a line of its own, a blank line and one progress line
//     (1048576 of an estimated 5242880 bytes, 12 s left, picture only);
//   - waits until "go-<name>" exists, then does what that file says:
//       ""          makes a short "<stem>.mp4" with a picture and a sound (or
//                   "<stem>.m4a", sound only, with "-x") in the film folder
//       "copy PATH" copies PATH there under that name
//       "webm"      writes "<stem>.webm" instead
//       "fail"      prints a warning and "ERROR: [site] <name>: Private video" on
//                   standard error and exits 1
//   - writes the info file "<stem>.info.json" when go() was given its text;
//   - with "--write-subs", also writes "<stem>.en-US.srt" and "<stem>.fr.srt".
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_program.hpp"

namespace varnelle::fakes {

class FakeYtdlp {
 public:
  explicit FakeYtdlp(bool modern = true);

  const std::filesystem::path& dir() const { return dir_; }

  // Lets the download of `name` go on, doing `how` (see above), and leaving
  // `info` as its info file unless it is empty.
  void go(const std::string& name, const std::string& how = "", const std::string& info = "") const;
  bool started(const std::string& name) const;
  // Waits until the download of `name` has started; false after 20 s.
  bool wait_started(const std::string& name) const;
  std::vector<std::string> argv(const std::string& name) const;
  // How many downloads were started.
  std::size_t runs() const;
  // The arguments of every ffmpeg run so far, one list per run.
  std::vector<std::vector<std::string>> ffmpeg_runs() const;

 private:
  std::filesystem::path ffmpeg_;  // the real one, found before the folder is put first
  std::filesystem::path dir_;
  ScopedEnv bin_;
};

}  // namespace varnelle::fakes
