// How much the render job costs beyond ffmpeg's own work: start_combine to
// done on a generated 10-minute film (H.264 picture, AAC sound, a Khmer
// voice of a tone), against the two plain ffmpeg passes with the same filter
// and arguments, run in the same process one after the other. The job adds
// its probes, its stops of leftovers, the silence scan of the report and the
// record's hashes. Target: the job takes at most 1.05 times the plain passes.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/error.hpp"
#include "base/files.hpp"
#include "commands/dispatcher.hpp"
#include "core/app.hpp"
#include "core/combine/graph.hpp"
#include "core/combine/settings.hpp"
#include "core/library/manifest.hpp"
#include "core/media/helpers.hpp"
#include "core/media/probe.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace varnelle;
using Clock = std::chrono::steady_clock;

// Sets the length of both generated inputs: 10 * 60 gives 600 s of picture, tone and voice.
constexpr int kMinutes = 10;

// A shell that only hears whether a job has ended.
class QuietShell : public Shell {
 public:
  explicit QuietShell(fs::path config) : config_(std::move(config)) {}
  // Keeps the payload of a job's end and drops the others. The match is on raw text with no space
  // after the colon, so a payload spaced differently would be passed over and wait_end would go on
  // waiting. The lock lets the event come from a thread other than the waiting one.
  void emit(std::string_view, std::string payload) override {
    if (payload.find(R"("state":"done")") == std::string::npos &&
        payload.find(R"("state":"failed")") == std::string::npos)
      return;
    std::lock_guard lock(mutex_);
    ended_ = std::move(payload);
    changed_.notify_all();
  }
  std::optional<std::string> allow_media(const fs::path&) override { return std::nullopt; }
  fs::path config_dir() const override { return config_; }

  // Blocks with no time limit until emit has stored an end. The predicate also covers an end that
  // came before the wait began. Nothing clears ended_, so one shell serves one job.
  std::string wait_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ended_.empty(); });
    return ended_;
  }

 private:
  fs::path config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string ended_;
};

// Waits for ffmpeg to finish and throws with its error output on failure, so the steps after it
// can count on the file it makes.
void ffmpeg_run(std::vector<std::string> args) {
  const process::Output out = process::run({ffmpeg::find_tool("ffmpeg"), std::move(args), {}, {}});
  if (!out.success()) throw Error::failed("ffmpeg", out.err);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  // mkdtemp writes the folder's real name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/varnelle-combine-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  // Set before the app's objects exist, so that whatever is looked up through HOME falls inside
  // the temporary folder.
  setenv("HOME", root.c_str(), 1);
  const fs::path dir = root / "Film";
  fs::create_directories(dir);
  const fs::path video = dir / "film.mp4", voice = dir / "film.km.wav", out = dir / "film.km.mp4";
  const std::string length = std::to_string(kMinutes * 60);

  std::fprintf(stderr, "Making a %d-minute film...\n", kMinutes);
  ffmpeg_run({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=" + length,
              "-f", "lavfi", "-i", "sine=frequency=220:beep_factor=2:duration=" + length, "-c:v", "libx264",
              "-preset", "ultrafast", "-c:a", "aac", "-shortest", video.string()});
  ffmpeg_run({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=" + length, "-ac",
              "1", "-ar", "48000", "-c:a", "pcm_s16le", voice.string()});
  manifest::Film film{dir, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  film.manifest.source = "film.mp4";
  film.save();

  // One settings object feeds both sides: as JSON to the command, and directly to the plain
  // passes. A change here keeps the comparison like for like.
  combine::Settings settings;
  settings.video = video;
  settings.voice = voice;
  settings.mix = {{0, false}, {0, false}, {-12, false}, true};
  settings.lufs = -16;
  settings.out = out;

  // The job, from the command to its end.
  QuietShell shell(root / "config");
  jobs::Running running;
  chain::Chains chains;
  App app{shell, running, chains};
  commands::Dispatcher dispatcher;
  commands::register_all(dispatcher);
  std::promise<commands::Answer> answered;
  // The clock starts before the dispatch, so the command's own handling counts as part of the job.
  const Clock::time_point job_started = Clock::now();
  dispatcher.dispatch(app, "start_combine", {{"settings", combine::to_value(settings)}},
                      [&](commands::Answer a) { answered.set_value(std::move(a)); });
  // The answer only says whether the command was accepted; the end of the render comes later,
  // through the shell's emit.
  const commands::Answer answer = answered.get_future().get();
  if (!answer.ok) {
    std::fprintf(stderr, "start_combine: %s\n", answer.json.c_str());
    return 1;
  }
  const std::string ended = shell.wait_end();
  const double job_s = seconds_since(job_started);
  if (ended.find(R"("state":"done")") == std::string::npos) {
    std::fprintf(stderr, "the job failed: %s\n", ended.c_str());
    return 1;
  }

  // The same two passes, plain.
  const combine::Render render{settings, ffmpeg::probe(video), ffmpeg::probe(voice).duration_s};
  const fs::path work = root / "plain";
  fs::create_directories(work);
  const combine::Stats stats = combine::stats_mode(ffmpeg::find_tool("ffmpeg"));
  const std::string graph = combine::mix_graph(settings, render.film_has_sound());
  // Runs one pass inside the work folder, where the bare stats file names resolve. In Log mode the
  // loudness figures come in ffmpeg's error output, hence the info level, and are copied to
  // stats_file; the reading step then finds a file there in either mode.
  const auto plain = [&](std::vector<std::string> args, const std::string& stats_file) {
    std::vector<std::string> all{"-y", "-nostdin", "-hide_banner", "-v",
                                 stats == combine::Stats::Log ? "level+info" : "error"};
    all.insert(all.end(), args.begin(), args.end());
    const process::Output run = process::run({ffmpeg::find_tool("ffmpeg"), all, {}, work});
    if (!run.success()) throw Error::failed("ffmpeg", run.err);
    if (stats == combine::Stats::Log) write_atomic(work / stats_file, combine::stats_block(run.err).value_or(""));
  };
  const Clock::time_point plain_started = Clock::now();
  // The first pass measures, so loudnorm gets no earlier figures. The second needs what this one
  // wrote, so the two can't be swapped or run together.
  plain(combine::measure_args(render, graph + ";" + combine::loudnorm(std::nullopt, "measure.json", settings.lufs, stats),
                              work),
        "measure.json");
  const combine::Loudness measured = combine::parse_loudness(read_bytes(work / "measure.json"));
  plain(combine::export_args(
            render,
            combine::export_filter(render, graph, combine::loudnorm(measured, "render-stats.json", settings.lufs, stats)),
            work),
        "render-stats.json");
  const double plain_s = seconds_since(plain_started);

  // Above 1 is the job's extra cost: 66 s against 60 s gives 1.100x, a miss. A miss is only
  // printed; the exit code stays 0.
  const double ratio = job_s / plain_s;
  std::printf("%-34s %8.2f s\n", "start_combine to done", job_s);
  std::printf("%-34s %8.2f s\n", "two plain ffmpeg passes", plain_s);
  std::printf("%-34s %8.3fx (target <= 1.05x: %s)\n", "ratio", ratio, ratio <= 1.05 ? "met" : "missed");
  fs::remove_all(root);
  return 0;
}
