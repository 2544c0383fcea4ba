// The full dub of a generated 10-minute film with the test engines (the
// speech replay, the Khmer replay, test tones; no delay), from chain_run to
// done through the speaker check, with the time of each step: the studio's
// own processing (extracting the sound, building cues, batching, fitting
// and laying the voice track, mixing and rendering). Target: at most 0.1
// minutes per film minute, 60 s for the whole film.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/chain/task.hpp"
#include "core/library/library.hpp"
#include "core/media/helpers.hpp"
#include "core/media/srt.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/plan.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/scribe_replies.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace varnelle;
using Clock = std::chrono::steady_clock;

constexpr int kMinutes = 10;

void ffmpeg_run(std::vector<std::string> args) {
  const process::Output out = process::run({ffmpeg::find_tool("ffmpeg"), std::move(args), {}, {}});
  if (!out.success()) throw Error::failed("ffmpeg", out.err);
}

void wait_task(const chain::Chains& chains, const fs::path& dir) {
  while (chains.contains(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  char pattern[] = "/tmp/varnelle-chain-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  setenv("HOME", root.c_str(), 1);
  const fs::path video = root / "Long Film.mp4";
  const std::string length = std::to_string(kMinutes * 60);

  std::fprintf(stderr, "Making a %d-minute film...\n", kMinutes);
  ffmpeg_run({"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=" + length,
              "-f", "lavfi", "-i", "sine=frequency=220:beep_factor=2:duration=" + length, "-c:v", "libx264",
              "-preset", "ultrafast", "-c:a", "aac", "-shortest", video.string()});
  write_atomic(root / "replay.json", fakes::scribe_reply(7, kMinutes * 60.0));
  setenv("VARNELLE_TRANSCRIBE_FIXTURE", (root / "replay.json").c_str(), 1);
  setenv("VARNELLE_TRANSLATE_FIXTURE", (root / "khmer.json").c_str(), 1);
  setenv("VARNELLE_VOICE_FIXTURE", "1", 1);
  setenv("VARNELLE_FIXTURE_DELAY_MS", "0", 1);

  testing::FakeShell shell;
  Settings settings = Settings::defaults();
  settings.library_dir = root / "Library";
  settings.save(shell.config_dir());
  const std::string dir = manifest::create_film(settings.library_dir, video).dir.string();

  chain::Chains chains;
  jobs::Running running;
  App app{shell, running, chains};
  try {
    chain::run(app, dir, std::nullopt);
    wait_task(chains, dir);
    // The Khmer replay answers every cue the transcription made.
    const auto source = translate::film_paths(manifest::Film::open(dir)).source;
    if (!source) throw Error::message("The transcription wrote no transcript.");
    json::Value khmer = json::Value::object();
    for (const srt::Cue& cue : translate::read_srt(*source)) khmer[std::to_string(cue.n)] = "សួស្តី អ្នកទាំងអស់គ្នា។";
    write_atomic(root / "khmer.json", json::compact(khmer));
    chain::run(app, dir, chain::Answer{chain::Answer::Kind::SpeakersChecked});
    wait_task(chains, dir);
  } catch (const Error& e) {
    std::fprintf(stderr, "chain_run: %s\n", e.text().c_str());
    return 1;
  }

  // Each step runs from its running state to the chain's next state.
  std::vector<testing::FakeShell::Event> events;
  for (auto& e : shell.events())
    if (e.name == "chain://state") events.push_back(std::move(e));
  double total = 0;
  std::string last;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value state = json::parse(events[i].payload)["chain"]["state"];
    last = state["state"].get<std::string>();
    if (last != "running" || i + 1 == events.size()) continue;
    const double s = std::chrono::duration<double>(events[i + 1].at - events[i].at).count();
    total += s;
    std::printf("%-34s %8.2f s\n", state["step"].get<std::string>().c_str(), s);
  }
  if (last != "done") {
    std::fprintf(stderr, "the full dub ended %s: %s\n", last.c_str(), events.back().payload.c_str());
    return 1;
  }
  const double per_minute = total / 60 / kMinutes;
  std::printf("%-34s %8.2f s\n", "all four steps", total);
  std::printf("%-34s %8.3f min per film minute (target <= 0.1: %s)\n", "local processing", per_minute,
              per_minute <= 0.1 ? "met" : "missed");
  fs::remove_all(root);
  return 0;
}
