/*
 * Builds a folder with a scripted downloader and a recording ffmpeg wrapper, then steers and
 * observes both through files in it. A download records its arguments and blocks until its go file
 * appears, so a test can start it, wait for it to have started, look at the program's state, and
 * only then release it with the outcome it wants.
 */
#include "fakes/fake_ytdlp.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include "core/media/helpers.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::fakes {
namespace fs = std::filesystem;

namespace {

// Blank lines are kept, so an empty argument still counts as one; a final line end adds nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The loop remembers the previous argument to spot an option's value, skipping the temp: and
// thumbnail: forms. An output of "Film.%(ext)s" gives the stem "Film". The arguments are written
// under a temporary name and then moved, so a reader never sees half a list.
constexpr const char* kScript = R"(
if [ "$3" = "--help" ]; then cat "$D/help"; exit 0; fi
url=""; film=""; out=""; prev=""; ext=mp4; subs=""
for a in "$@"; do
  case "$prev" in
    -P) case "$a" in temp:*) ;; *) film="$a" ;; esac ;;
    -o) case "$a" in thumbnail:*) ;; *) out="$a" ;; esac ;;
    --) url="$a" ;;
  esac
  case "$a" in
    -x) ext=m4a ;;
    --write-subs) subs=yes ;;
  esac
  prev="$a"
done
name="${url##*/}"
stem="${out%.%(ext)s}"
printf '%s\n' "$@" > "$D/argv-$name.tmp" && mv "$D/argv-$name.tmp" "$D/argv-$name"
echo x >> "$D/runs"
echo "[download] Destination: somewhere"
echo ""
echo "VARNELLE 1048576 NA 5242880 NA 12 avc1.640028 none"
while [ ! -e "$D/go-$name" ]; do sleep 0.02; done
how=$(cat "$D/go-$name")
case "$how" in
  fail) echo "WARNING: a warning" >&2; echo "ERROR: [site] $name: Private video" >&2; exit 1 ;;
  copy\ *) cp "${how#copy }" "$film/$stem.$ext" ;;
  webm) printf video > "$film/$stem.webm" ;;
  *) if [ "$ext" = m4a ]; then src="-f lavfi -i sine=duration=0.3"
     else src="-f lavfi -i testsrc=size=64x48:rate=10:duration=0.3 -f lavfi -i sine=duration=0.3"; fi
     "$FF" -nostdin -v error -y $src "$film/$stem.$ext" ;;
esac
if [ -e "$D/info-$name" ]; then cp "$D/info-$name" "$film/$stem.info.json"; fi
if [ -n "$subs" ]; then printf en > "$film/$stem.en-US.srt"; printf fr > "$film/$stem.fr.srt"; fi
)";

}  // namespace

// Were the tool looked up after the variable is set, the wrapper could find and run itself.
FakeYtdlp::FakeYtdlp(bool modern)
    : ffmpeg_(ffmpeg::find_tool("ffmpeg")),
      dir_(testing::temp_dir("fake-bin")),
      bin_("VARNELLE_BIN_DIR", dir_.string()) {
  testing::write_text(dir_ / "help", modern ? "  --preset-alias P\n  --progress-delta S\n" : "  --newline\n");
  // The script text opens with a line break, which ends the FF assignment. It calls the real
  // ffmpeg directly, so the films it makes do not show among the recorded runs.
  write_program(dir_, "yt-dlp", "D='" + dir_.string() + "'\nFF='" + ffmpeg_.string() + "'" + kScript);
  // A "--" line closes each run's arguments. With exec the real ffmpeg takes over the shell's pid,
  // so signals and the exit status are its own.
  write_program(dir_, "ffmpeg",
                "printf '%s\\n' \"$@\" -- >> '" + (dir_ / "ffmpeg-argv").string() + "'\nexec '" + ffmpeg_.string() +
                    "' \"$@\"");
}

void FakeYtdlp::go(const std::string& name, const std::string& how, const std::string& info) const {
  // The info file must come first, because the go file releases the script, which then looks for
  // the info.
  if (!info.empty()) testing::write_text(dir_ / ("info-" + name), info);
  testing::write_text(dir_ / ("go-" + name), how);
}

bool FakeYtdlp::started(const std::string& name) const { return fs::exists(dir_ / ("argv-" + name)); }

bool FakeYtdlp::wait_started(const std::string& name) const {
  return testing::within(testing::hang_bound(), [&] { return started(name); });
}

std::vector<std::string> FakeYtdlp::argv(const std::string& name) const {
  return lines_of(testing::read_text(dir_ / ("argv-" + name)));
}

std::size_t FakeYtdlp::runs() const { return lines_of(testing::read_text(dir_ / "runs")).size(); }

std::vector<std::vector<std::string>> FakeYtdlp::ffmpeg_runs() const {
  // One list is always open: lines "-i", "a", "--", "-y", "--" give two filled lists and an empty
  // third, which is dropped at the end.
  std::vector<std::vector<std::string>> runs(1);
  for (auto& line : lines_of(testing::read_text(dir_ / "ffmpeg-argv"))) {
    if (line == "--")
      runs.emplace_back();
    else
      runs.back().push_back(std::move(line));
  }
  runs.pop_back();
  return runs;
}

}  // namespace varnelle::fakes
