// The transcription commands end to end: a real film made with ffmpeg, the
// real job engine and part loop, the test replay, a fake AssemblyAI service
// and the offline add-on's fake interpreter.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include "commands/dispatcher.hpp"
#include "core/addons/addons.hpp"
#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/transcribe/job.hpp"
#include "core/transcribe/transcript.hpp"
#include "fakes/assemblyai_service.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/http_server.hpp"
#include "fakes/scribe_replies.hpp"
#include "platform/process.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::commands::transcribe_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ScopedEnv;
using fakes::slurp;
using testing::has_line;
using testing::log_of;
using testing::Studio;

// A film folder with a few seconds of a speech-like tone in a small video.
struct Film {
  // `media` is built from `dir`, so `dir` has to be declared first.
  fs::path dir = testing::temp_dir("Film");
  fs::path media = dir / "film.mp4";

  // Without facts the manifest has no recorded duration, which forces the commands to measure the
  // file themselves. `seconds` sets the length of both picture and tone.
  explicit Film(bool with_facts = true, double seconds = 3) {
    process::Command cmd{ffmpeg::find_tool("ffmpeg"),
                         {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds), "-f", "lavfi", "-i",
                          "sine=frequency=180:beep_factor=3:duration=" + std::to_string(seconds), "-shortest",
                          media.string()},
                         {},
                         {}};
    // An EXPECT and not an ASSERT: the latter returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(process::run(cmd).success());
    manifest::Film film{dir, {}};
    film.manifest.title = "Film";
    film.manifest.stem = "film";
    film.manifest.source = "film.mp4";
    if (with_facts) film.manifest.facts = ffmpeg::probe(media);
    film.save();
  }
  // `extra` is laid over the defaults field by field, so {"language": "zh"} replaces the null and
  // leaves the cue rules as they are. The result is wrapped under "req", the argument the command
  // takes.
  json::Value req(json::Value extra = json::Value::object()) const {
    json::Value r = {{"dir", dir.string()}, {"language", nullptr}, {"max_chars", 42u}, {"max_secs", 7}};
    r.update(extra);
    return {{"req", r}};
  }
};

// The test replay: a Scribe reply of about `seconds` of talk.
struct Replay {
  // `env` takes its value from `file`, so this member comes first. The reply itself is written
  // last, in the constructor's body, and a test may replace or remove it between runs.
  fs::path file = testing::temp_dir("replay") / "reply.json";
  ScopedEnv env{"VARNELLE_TRANSCRIBE_FIXTURE", file.string()};
  explicit Replay(const std::string& reply = fakes::scribe_reply(7, 3)) { std::ofstream(file) << reply; }
};

// Where the job `id` of `dir` keeps the engine's reply that answers it; empty
// when none is kept.
fs::path kept_reply(const fs::path& dir, const std::string& id) {
  // Reads the job back from disk, so the answer reflects the saved state and not the job in
  // memory.
  const jobs::Job job = jobs::Job::load(jobs::Job::path(dir, id));
  return transcribe::Parts(job).kept_reply(job).value_or("");
}

// What the job `id` of `dir` keeps on its shelf, each answer by its kind (its
// name without the key of its request), in order.
std::vector<std::string> kept_kinds(const fs::path& dir, const std::string& id) {
  std::vector<std::string> kinds;
  // With an error code a missing folder gives an empty walk and not an exception, so a job that
  // keeps nothing yields an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / ".work" / "paid" / id, ec)) {
    const std::string name = entry.path().filename().string();
    // Cuts at the last dash, since a kind may contain one itself: "assemblyai-transcript-" plus a
    // key becomes "assemblyai-transcript".
    kinds.push_back(name.substr(0, name.rfind('-')));
  }
  // A directory is walked in no fixed order, so the kinds are sorted to be comparable.
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// ---- start to finish -------------------------------------------------------

TEST(JobsTranscribe, RunsAFilmToItsTranscriptFilesAndRecords) {
  Studio studio;
  Film film;
  Replay replay;
  const json::Value started = studio.ok("start_transcribe", film.req());
  const std::string id = started["id"];
  EXPECT_EQ(id.rfind("transcribe-", 0), 0u);
  EXPECT_EQ(started["state"], "queued");
  EXPECT_EQ(started["parts_total"], 3);
  // The replay takes the place of a named engine in the settings, and the request's 7 seconds are
  // stored as 7000 milliseconds.
  EXPECT_EQ(json::compact(started["settings"]),
            R"({"engine":{"fixture":")" + replay.file.string() +
                R"("},"language":null,"out":{"stem":")" + (film.dir / "film").string() +
                R"("},"rules":{"max_chars":42,"max_ms":7000},"speakers":null,"strip_music":false})");

  const json::Value done = studio.wait_state(id, "done");
  const std::vector<std::string> log = log_of(done);
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0], "Started");
  EXPECT_EQ(log[1], "Sound extracted: 3 s");
  EXPECT_EQ(log[2], "Part 1 of 3 finished");
  // Whole thousands of bytes, rounded down by the integer division, as the job's log has it.
  EXPECT_EQ(log[3], fmt::format("Engine reply saved ({} KB)", fs::file_size(replay.file) / 1000));
  EXPECT_EQ(log[4], "Part 2 of 3 finished");
  // The first space in the line must be the one before "cues", so the line opens with a single
  // word, the count, without this test fixing its value.
  EXPECT_EQ(log[5].find(" cues, "), log[5].find_first_of(' '));
  EXPECT_EQ(log[6], "Part 3 of 3 finished");
  EXPECT_EQ(log[7], "Finished");
  // No language was asked for, so the "en" in the name comes from the engine's reply.
  EXPECT_EQ(done["output"], (film.dir / "film.en.srt").string());
  EXPECT_EQ(done["note"], "Finished");

  // The sound the engine got: 16 kHz mono WAV.
  const fs::path work = film.dir / ".work" / id;
  const ffmpeg::MediaFacts wav = ffmpeg::probe(work / "audio.wav");
  EXPECT_EQ(wav.audio_sample_rate, 16000u);
  EXPECT_EQ(wav.audio_channels, 1u);
  EXPECT_EQ(wav.audio_codec, "pcm_s16le");
  // The reply is kept byte for byte as it came, before anything is made of it.
  EXPECT_EQ(slurp(kept_reply(film.dir, id)), slurp(replay.file));
  // The job is already done here, so these waits find notes among the reports made earlier, not
  // the current state.
  EXPECT_TRUE(studio.wait(id, [](const json::Value& j) { return j["note"] == "Extracting the sound"; }).is_object());
  EXPECT_TRUE(studio.wait(id, [](const json::Value& j) {
                return j["note"] == "Extracting the sound" && j["part_fraction"].get<double>() > 0;
              }).is_object());
  // Three seconds of 16 kHz mono sound at two bytes a sample are about 96 KB, which shows as 0 MB.
  EXPECT_TRUE(studio.wait(id, [](const json::Value& j) {
                return j["note"] == "Sending 0 MB of sound to the test engine and waiting for the transcript";
              }).is_object());

  // The three files, opened as the editor opens them, and both records.
  const json::Value transcript = studio.ok("open_transcript", {{"path", (film.dir / "film.en.srt").string()}});
  EXPECT_FALSE(transcript["lines"].empty());
  EXPECT_EQ(transcript["speakers"]["S1"]["name"], "Speaker 1");
  EXPECT_EQ(transcript["audio"], (work / "audio.wav").string());
  EXPECT_TRUE(fs::exists(film.dir / "film.en.speakers.json"));
  EXPECT_TRUE(fs::exists(film.dir / ".work/review/film.en.srt.json"));
  // Both written files are recorded in the film's manifest with the video as their input, so each
  // can be traced back to what it was made from.
  const manifest::Film after = manifest::Film::open(film.dir);
  for (const char* name : {"film.en.srt", "film.en.speakers.json"}) {
    ASSERT_EQ(after.manifest.files.count(name), 1u) << name;
    EXPECT_EQ(after.manifest.files.at(name).inputs.count("film.mp4"), 1u) << name;
  }

  // The editor saves its changes back.
  json::Value edited = transcript;
  // Changes one line and sends the whole transcript back. Opening the file again shows that the
  // change reached the disk.
  edited["lines"][0]["text"] = "Changed.";
  EXPECT_TRUE(studio.ok("save_transcript", {{"path", (film.dir / "film.en.srt").string()}, {"transcript", edited}}).is_null());
  EXPECT_EQ(studio.ok("open_transcript", {{"path", (film.dir / "film.en.srt").string()}})["lines"][0]["text"], "Changed.");
  EXPECT_EQ(studio.error("open_transcript", {{"path", (film.dir / "none.srt").string()}}).find("No such file"),
            0u);
}

TEST(JobsTranscribe, PausesInEachWaitAndResumesWhereItStopped) {
  Studio studio;
  Film film;
  Replay replay;
  // Part 1: an ffmpeg that takes its time.
  const fs::path bin = testing::temp_dir("bin");
  // The real ffmpeg's path is put into the script before VARNELLE_BIN_DIR points at this folder;
  // looked up afterwards, the script could find itself and call itself without end.
  fakes::write_program(bin, "ffmpeg", "sleep 30\nexec " + ffmpeg::find_tool("ffmpeg").string() + " \"$@\"");
  // An optional lets the test put the variable back halfway, so the second run gets the real
  // ffmpeg while the rest of the test goes on.
  std::optional<ScopedEnv> slow_ffmpeg;
  slow_ffmpeg.emplace("VARNELLE_BIN_DIR", bin.string());
  const std::string id = studio.ok("start_transcribe", film.req())["id"];
  studio.wait(id, [](const json::Value& j) { return j["note"] == "Extracting the sound"; });
  // The note is reported around the time ffmpeg is started; the short sleep gives the process time
  // to be running when the pause comes.
  std::this_thread::sleep_for(50ms);
  const auto paused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(studio.running.pause({film.dir, id}));
  json::Value paused = studio.wait_state(id, "paused");
  // The script sleeps for 30 seconds, so pausing within about 2 shows that the process is stopped
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, varnelle::testing::scaled(2s));
  EXPECT_EQ(paused["note"], "Paused");
  EXPECT_EQ(log_of(paused).back(), "Paused during part 1");
  EXPECT_EQ(paused["parts_done"], 0);
  // The next start must not find this job still running, or it would be answered with that job and
  // begin nothing.
  studio.settle(id);
  slow_ffmpeg.reset();

  // Part 2: a replay that waits.
  std::optional<ScopedEnv> delay;
  delay.emplace("VARNELLE_FIXTURE_DELAY_MS", "60000");
  EXPECT_EQ(studio.ok("start_transcribe", film.req())["id"], id);
  studio.wait(id, [](const json::Value& j) { return j["note"].get<std::string>().rfind("Sending ", 0) == 0; });
  ASSERT_TRUE(studio.running.pause({film.dir, id}));
  // Skips the pause of part 1 and waits for the second "paused" report.
  paused = studio.wait_state(id, "paused", 1);
  EXPECT_EQ(log_of(paused).back(), "Paused during part 2");
  // Part 1 stays finished across the pause, while part 2 was stopped before its answer came, so no
  // reply is on the shelf.
  EXPECT_EQ(paused["parts_done"], 1);
  EXPECT_EQ(kept_reply(film.dir, id), fs::path());
  studio.settle(id);
  delay.reset();

  const json::Value resumed = studio.ok("start_transcribe", film.req());
  EXPECT_EQ(resumed["state"], "paused");  // the saved job, as it was
  const json::Value done = studio.wait_state(id, "done");
  // The resumed run begins at the engine: the sound from part 1 is used as it is.
  EXPECT_TRUE(has_line(done, "Resumed at part 2 of 3"));
  EXPECT_TRUE(fs::exists(film.dir / "film.en.srt"));
}

TEST(JobsTranscribe, AFailedEngineRunResumesAtTheEnginePartAndABadReplyIsKept) {
  Studio studio;
  Film film;
  Replay replay;
  // The replay's variable still names the file, so the engine part starts and fails when it cannot
  // open it.
  fs::remove(replay.file);
  const std::string id = studio.ok("start_transcribe", film.req())["id"];
  json::Value failed = studio.wait_state(id, "failed");
  // The sound was extracted before the engine failed, so one part counts as done and the next
  // start skips it.
  EXPECT_EQ(failed["parts_done"], 1);
  EXPECT_EQ(failed["error"], "No such file or directory (os error 2)");
  EXPECT_EQ(log_of(failed).back(), "Failed: No such file or directory (os error 2)");
  studio.settle(id);

  // A reply that is not a Scribe reply: saved, then refused in part 3, every time.
  std::ofstream(replay.file) << R"({"status":"completed","words":[{"text":"a","start":0,"end":1}]})";
  EXPECT_EQ(studio.ok("start_transcribe", film.req())["id"], id);
  failed = studio.wait_state(id, "failed", 1);
  EXPECT_TRUE(has_line(failed, "Resumed at part 2 of 3"));
  // Part 2 saves the reply without judging it and so counts as done. The reading in part 3 is what
  // refuses it.
  EXPECT_EQ(failed["parts_done"], 2);
  const fs::path reply = kept_reply(film.dir, id);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("The engine's reply could not be read (could not read JSON: ", 0), 0u);
  // The message gives the path of the kept reply, so that the user can still get at an answer that
  // could not be read.
  EXPECT_NE(failed["error"].get<std::string>().find("It is kept at " + reply.string() + "."), std::string::npos);
  studio.settle(id);

  // The replay now holds a good reply, yet the third run fails as well: with parts 1 and 2 done,
  // part 3 goes back to the bad reply on the shelf.
  std::ofstream(replay.file) << fakes::scribe_reply(7, 3);
  studio.ok("start_transcribe", film.req());
  failed = studio.wait_state(id, "failed", 2);
  EXPECT_TRUE(has_line(failed, "Resumed at part 3 of 3"));  // the saved reply is read again, not fetched
  studio.settle(id);
}

TEST(JobsTranscribe, AStartForARunningJobAnswersItUntouched) {
  Studio studio;
  Film film;
  Replay replay;
  ScopedEnv delay("VARNELLE_FIXTURE_DELAY_MS", "60000");
  const std::string id = studio.ok("start_transcribe", film.req())["id"];
  studio.wait(id, [](const json::Value& j) { return j["note"].get<std::string>().rfind("Sending ", 0) == 0; });
  // Asks for other rules and another language. Neither reaches the job that is running, as its own
  // 42 below shows.
  const json::Value again = studio.ok("start_transcribe", film.req({{"max_chars", 99u}, {"language", "zh"}}));
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["settings"]["rules"]["max_chars"], 42);  // the running job's own settings
  EXPECT_EQ(again["state"], "running");
  EXPECT_TRUE(fs::exists(film.dir / ".work" / id / "audio.wav"));  // nothing was wiped
  // One job in the list means that the second start did not put a rival beside the first in the
  // same folder.
  EXPECT_EQ(studio.running.jobs().size(), 1u);
  studio.running.pause({film.dir, id});
  studio.wait_state(id, "paused");
  studio.settle(id);
}

TEST(JobsTranscribe, StripsMusicThroughTheAddonBeforeSending) {
  Studio studio;
  Film film;
  Replay replay;
  fs::remove_all(addons::dir());
  fs::create_directories(addons::python().parent_path());
  // An empty file at this path is enough for the app to take the add-on as installed.
  std::ofstream(addons::mark()) << "";
  // The add-on's interpreter: answers "separate" with one second of speech.
  const std::string ffmpeg = ffmpeg::find_tool("ffmpeg").string();
  // The script reads one line of JSON, picks the "out" folder from it with sed, and writes both
  // stems there as stereo at 44100 Hz. It then prints a progress line and a result line that names
  // the two files.
  fakes::write_program(addons::python().parent_path(), "python",
                       "read -r request\n"
                       "out=$(echo \"$request\" | sed 's/.*\"out\":\"\\([^\"]*\\)\".*/\\1/')\n"
                       "mkdir -p \"$out\"\n" +
                           ffmpeg + " -v error -y -f lavfi -i sine=frequency=300:duration=1 -ac 2 -ar 44100 \"$out/vocals.wav\"\n"
                           "cp \"$out/vocals.wav\" \"$out/no_vocals.wav\"\n"
                           "echo '{\"type\":\"progress\",\"fraction\":1.5,\"note\":\"Separating\"}'\n"
                           "echo \"{\\\"type\\\":\\\"result\\\",\\\"value\\\":{\\\"vocals\\\":\\\"$out/vocals.wav\\\",\\\"rest\\\":\\\"$out/no_vocals.wav\\\"}}\"\n");
  const std::string id = studio.ok("start_transcribe", film.req({{"strip_music", true}}))["id"];
  const json::Value done = studio.wait_state(id, "done");
  const auto log = log_of(done);
  EXPECT_EQ(log[1], "Music and effects removed with Demucs");
  EXPECT_EQ(log[2], "Sound extracted: 3 s");
  const fs::path work = film.dir / ".work" / id;
  const ffmpeg::MediaFacts wav = ffmpeg::probe(work / "audio.wav");
  // The film has 3 seconds of sound and the fake stem only 1, so the length tells which of the two
  // was turned into audio.wav.
  EXPECT_NEAR(wav.duration_s, 1.0, 0.05);  // the speech stem, not the whole sound
  EXPECT_EQ(wav.audio_channels, 1u);
  EXPECT_EQ(wav.audio_sample_rate, 16000u);
  EXPECT_TRUE(fs::exists(work / "separate" / "vocals.wav"));
  // The script reports a fraction of 1.5, and the job shows 1.0: progress from the add-on is
  // capped.
  EXPECT_TRUE(studio.wait(id, [](const json::Value& j) {
                return j["note"] == "Removing music and effects" && j["part_fraction"] == 1.0;
              }).is_object());
}

TEST(JobsTranscribe, WhisperXShowsTheAddonsProgressAsNotes) {
  Studio studio;
  Film film;
  // The replay would take the place of whichever engine is asked for, so its variable has to be
  // unset for WhisperX to run.
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  // Found from this source file's own place, two folders up and then into fakes/python, so the
  // sources have to be present where the test was built.
  const fs::path stubs = fs::path(__FILE__).parent_path().parent_path() / "fakes" / "python";
  ScopedEnv python_path("PYTHONPATH", stubs.string());
  // Cleared first because an earlier test may have put its own interpreter there, and creating a
  // symlink fails when the path exists.
  fs::remove_all(addons::dir());
  fs::create_directories(addons::python().parent_path());
  std::ofstream(addons::mark()) << "";
  fs::create_symlink("/usr/bin/python3", addons::python());
  const std::string id = studio.ok("start_transcribe", film.req({{"engine", "whisperx"}}))["id"];
  const json::Value done = studio.wait_state(id, "done");
  EXPECT_EQ(done["output"], (film.dir / "film.en.srt").string());
  // The add-on's own progress texts have to come through as the job's notes, which is how the user
  // sees the long local steps.
  for (const char* note : {"Transcribing on this computer with WhisperX", "Loading WhisperX",
                           "Lining up each word with the sound"})
    EXPECT_TRUE(studio.wait(id, [&](const json::Value& j) { return j["note"] == note; }).is_object()) << note;
  EXPECT_NE(slurp(film.dir / "film.en.srt").find("Hello there"), std::string::npos);
  // The record names the engine that ran, so the origin of the subtitles can be told later.
  EXPECT_EQ(manifest::Film::open(film.dir).manifest.files.at("film.en.srt").settings["engine"], "whisperx");
}

// ---- pay once ----------------------------------------------------------------

using AssemblyAi = fakes::AssemblyAiService;

TEST(JobsTranscribe, APausedAssemblyAiRunSendsTheSoundAndAsksOnlyOnce) {
  Studio studio;
  Film film;
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  AssemblyAi service;
  // The service keeps answering that it is still at work, so the job stays in its polling until
  // the pause.
  service.answer("processing");
  studio.keys.set(keys::KeyId::AssemblyAi, "secret");
  // A paid engine needs a confirmed cost before it starts; without this amount the request would
  // be refused.
  const json::Value req = film.req({{"engine", "assemblyai"}, {"confirmed_usd", 0.01}});
  const std::string id = studio.ok("start_transcribe", req)["id"];
  studio.wait(id, [](const json::Value& j) {
    return j["note"] == "Sending 0 MB of sound to AssemblyAI and waiting for the transcript";
  });
  while (service.polls < 2) std::this_thread::sleep_for(2ms);
  // At least two polls have been made by now, so the upload and the request for a transcript are
  // both behind it and can be picked up later.
  studio.running.pause({film.dir, id});
  studio.wait_state(id, "paused");
  studio.settle(id);

  service.answer("completed");
  studio.ok("start_transcribe", req);
  const json::Value done = studio.wait_state(id, "done");
  // Still one upload and one request after two runs: the resumed run asks after the transcript it
  // had already ordered.
  EXPECT_EQ(service.uploads, 1);
  EXPECT_EQ(service.requests, 1);
  // The shelf holds two answers: the order at the service, by which a paused run finds its
  // transcript again, and the reply itself.
  EXPECT_EQ(kept_kinds(film.dir, id),
            (std::vector<std::string>{"assemblyai-transcript", "reply"}));
  EXPECT_EQ(manifest::Film::open(film.dir).manifest.files.at("film.en.srt").settings["engine"], "assemblyai");

  // A finished job started again is a new run; a transcript that fails at
  // AssemblyAI forgets the upload, so the next run uploads again.
  studio.settle(id);
  // The job has finished, so this start sends the sound again, and the service reports the
  // transcript as failed.
  service.answer("error");
  studio.ok("start_transcribe", req);
  const json::Value failed = studio.wait_state(id, "failed");
  EXPECT_EQ(failed["error"], "AssemblyAI could not transcribe this file (bad audio). Try again.");
  // Nothing may remain after the failure: a kept order would lead the next run back to the same
  // failed transcript.
  EXPECT_EQ(kept_kinds(film.dir, id), std::vector<std::string>{});
  EXPECT_EQ(service.uploads, 2);
  studio.settle(id);
  service.answer("completed");
  studio.ok("start_transcribe", req);
  // Skips the "done" of the first finished run and waits for the one after the failure.
  studio.wait_state(id, "done", 1);
  // One upload for the first run and its resume, one for the failed run and one for the last,
  // which is 3 in all.
  EXPECT_EQ(service.uploads, 3);
  EXPECT_EQ(service.requests, 3);
}

// An engine that hears Khmer would name the transcript as the film's Khmer
// subtitles: the run fails before writing, and the reply it paid for serves
// the run that names the spoken language.
TEST(JobsTranscribe, AKhmerHearingLeavesTheKhmerSubtitlesAndKeepsItsReply) {
  Studio studio;
  Film film;
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  AssemblyAi service;
  // The service names Khmer as the language it heard, so the transcript would be written to
  // film.km.srt.
  service.answer("completed", "km");
  studio.keys.set(keys::KeyId::AssemblyAi, "secret");
  const fs::path khmer = film.dir / "film.km.srt";
  const std::string edited = "1\n00:00:00,100 --> 00:00:00,600\n\u179F\u17BD\u179F\u17D2\u178F\u17B8\n";
  std::ofstream(khmer) << edited;
  // Recorded as the work of the Translate tool, which marks the file as the film's subtitles and
  // not as an earlier transcript.
  manifest::Film::open(film.dir).record("film.km.srt", Tool::Translate, nullptr, {});

  const json::Value auto_language = film.req({{"engine", "assemblyai"}, {"confirmed_usd", 0.01}});
  const std::string id = studio.ok("start_transcribe", auto_language)["id"];
  // Waits for either ending, so a run that wrongly finishes is reported by the checks at once and
  // not by a timeout.
  const json::Value failed =
      studio.wait(id, [](const json::Value& j) { return j["state"] == "failed" || j["state"] == "done"; });
  EXPECT_EQ(failed["error"],
            "The engine heard Khmer (km), but film.km.srt holds the film's Khmer subtitles, so the transcript cannot "
            "take its name. Choose the spoken language on 2 Transcribe and start again: the engine's reply is kept, "
            "so nothing is sent or paid for again.");
  EXPECT_FALSE(failed["output"].is_string());
  EXPECT_EQ(slurp(khmer), edited);
  EXPECT_FALSE(fs::exists(film.dir / "film.km.speakers.json"));
  EXPECT_EQ(manifest::Film::open(film.dir).manifest.files.at("film.km.srt").tool, Tool::Translate);
  studio.settle(id);

  json::Value english = auto_language;
  // Only the language changes. With "en" the transcript goes to film.en.srt and no longer collides
  // with the Khmer file.
  english["req"]["language"] = "en";
  studio.ok("start_transcribe", english);
  // If the first run did end in "done", its report is skipped so that the second run's own result
  // is looked at.
  const json::Value done = studio.wait_state(id, "done", failed["state"] == "done" ? 1 : 0);
  EXPECT_EQ(done["output"], (film.dir / "film.en.srt").string());
  EXPECT_TRUE(has_line(done, "Using the engine reply saved earlier. Nothing was uploaded again."));
  // The counts of the first run still hold, so the second was served from the reply already paid
  // for.
  EXPECT_EQ(service.uploads, 1);
  EXPECT_EQ(service.requests, 1);
  EXPECT_EQ(slurp(khmer), edited);
  studio.settle(id);
}

// ---- the checks before a start -----------------------------------------------

void save_settings(Studio& studio, const json::Value& settings) {
  // The config folder may not exist yet, and opening a file for writing does not create its
  // folder.
  fs::create_directories(studio.shell.config_dir());
  std::ofstream(studio.shell.config_dir() / "settings.json") << settings.dump();
}

TEST(TranscribeCommands, RefuseInTheirOrderAndCreateNothing) {
  Studio studio;
  Film film;
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  fs::remove_all(addons::dir());
  // A film folder with a manifest but no media, so the refusal is about the missing file and not
  // about a missing film.
  const fs::path no_media = testing::temp_dir("Empty");
  manifest::Film{no_media, {}}.save();
  struct Case { const char* name; json::Value req; std::string error; };
  // Several cases lack more than one thing, so the message shows which check comes first. Music
  // removal has neither add-on nor key and is told about the add-on. Engine names match by exact
  // case: "AssemblyAI" is not "assemblyai" and is handled as Scribe.
  const Case cases[] = {
      {"no media", {{"req", {{"dir", no_media.string()}, {"max_chars", 42u}, {"max_secs", 7}}}},
       "This film has no video or audio file."},
      {"WhisperX needs the add-on", film.req({{"engine", "whisperx"}}), "Install the offline add-on in Settings first."},
      {"music removal needs it before the key", film.req({{"strip_music", true}}),
       "Install the offline add-on in Settings first."},
      {"Scribe needs its key", film.req(), "Add your key for Scribe v2 first."},
      {"an unknown engine is Scribe", film.req({{"engine", "AssemblyAI"}}), "Add your key for Scribe v2 first."},
      {"AssemblyAI", film.req({{"engine", "assemblyai"}}), "Add your key for AssemblyAI first."},
      {"Gemini", film.req({{"engine", "gemini"}}), "Add your key for Gemini 3.5 Transcribe first."},
      {"a missing field", {{"req", {{"dir", film.dir.string()}, {"max_secs", 7}}}},
       "invalid args `req` for command `start_transcribe`: missing field `max_chars`"},
  };
  for (const auto& c : cases) EXPECT_EQ(studio.error("start_transcribe", c.req), c.error) << c.name;

  // With the key in place the cost check is the next to refuse. Once a cost is confirmed, the
  // language is checked, since it becomes part of the transcript's file name and must not lead out
  // of the folder.
  studio.keys.set(keys::KeyId::ElevenLabs, "k");
  EXPECT_EQ(studio.error("start_transcribe", film.req()), "Confirm the estimated cost before starting.");
  EXPECT_EQ(studio.error("start_transcribe", film.req({{"confirmed_usd", 1}, {"language", "../../x"}})),
            "The language \"../../x\" cannot be part of a file name. Choose a language code such as en or zh.");
  // Covers all the refusals above: not one left a work folder or a running job.
  EXPECT_FALSE(fs::exists(film.dir / ".work"));
  EXPECT_TRUE(studio.running.jobs().empty());
}

TEST(TranscribeCommands, AFilmWithoutARecordedDurationIsMeasuredBeforeTheCostGate) {
  Studio studio;
  Film film(false);
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  studio.keys.set(keys::KeyId::ElevenLabs, "k");
  // Priced at 0 hours this run would pass under the limit unasked.
  save_settings(studio, {{"dont_ask_under_usd", 1.0}, {"rates", {{"scribe_v2", 100000.0}}}});
  // The rate is per hour, so the measured 3 seconds cost 3 / 3600 * 100000, about 83 dollars, far
  // above the limit of 1. Being asked to confirm shows that the real length was used.
  EXPECT_EQ(studio.error("start_transcribe", film.req()), "Confirm the estimated cost before starting.");
  EXPECT_FALSE(fs::exists(film.dir / ".work"));
}

TEST(TranscribeCommands, ClampTheCueRules) {
  Studio studio;
  Film film;
  Replay replay;
  // The long delay keeps each job from finishing before it is paused.
  ScopedEnv delay("VARNELLE_FIXTURE_DELAY_MS", "60000");
  struct Case { json::Value chars, secs; std::uint64_t max_chars, max_ms; };
  // Characters are held between 10 and 500: 5 becomes 10 and 900 becomes 500. Seconds are held
  // between 1 and 30 and stored in milliseconds: 0.5 becomes 1000 and 45 becomes 30000, while 2.5
  // passes as 2500.
  const Case cases[] = {{5u, 0.5, 10, 1000}, {900u, 45, 500, 30000}, {42u, 2.5, 42, 2500}};
  for (const auto& c : cases) {
    const json::Value job = studio.ok("start_transcribe", film.req({{"max_chars", c.chars}, {"max_secs", c.secs}}));
    EXPECT_EQ(job["settings"]["rules"]["max_chars"], c.max_chars);
    EXPECT_EQ(job["settings"]["rules"]["max_ms"], c.max_ms);
    // Each job is paused and let go before the next round, because a start for a running job
    // answers with that job's old rules.
    studio.running.pause({film.dir, job["id"].get<std::string>()});
    studio.settle(job["id"]);
  }
}

TEST(TranscribeCommands, QuoteTheRun) {
  Studio studio;
  Film film(false, 0.5);
  ScopedEnv no_replay("VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt);
  {
    manifest::Film f = manifest::Film::open(film.dir);
    f.manifest.facts = ffmpeg::MediaFacts{};
    // The file is really half a second long, so a quote of 100 seconds can only come from the
    // recorded facts.
    f.manifest.facts->duration_s = 100;
    f.manifest.facts->size_bytes = fs::file_size(f.path("film.mp4"));  // the facts of the file as it is
    f.save();
  }
  json::Value q = studio.ok("transcribe_quote", {{"dir", film.dir.string()}, {"engine", nullptr}});
  EXPECT_EQ(q.dump(), json::Value(q).dump());
  EXPECT_EQ(q["file"], "film.mp4");
  EXPECT_EQ(q["duration_s"], 100.0);
  // 100 seconds at 32000 bytes each, for 16 kHz mono 16-bit sound, plus the 44 bytes of a WAV
  // header: 3200044.
  EXPECT_EQ(q["upload_bytes"], 3200044);
  EXPECT_EQ(q["engine"], "Scribe v2 \u00B7 cloud");
  // A null engine is quoted as Scribe. At 0.2 dollars an hour, 100 seconds come to a little over
  // half a cent.
  EXPECT_DOUBLE_EQ(q["estimate"]["usd"].get<double>(), 100.0 / 3600 * 0.2);
  EXPECT_EQ(q["estimate"]["under_dont_ask"], false);
  const Answer raw = studio.call("transcribe_quote", {{"dir", film.dir.string()}, {"engine", "whisperx"}});
  // Compares the text up to the estimate, which fixes the order of the fields. The estimate is
  // null because a run on this computer costs nothing.
  EXPECT_EQ(raw.json.substr(0, raw.json.find("\"estimate\"")),
            R"({"file":"film.mp4","duration_s":100.0,"upload_bytes":3200044,"engine":"WhisperX · this computer",)");
  EXPECT_TRUE(json::parse(raw.json)["estimate"].is_null());

  // No recorded duration: the file is measured (half a second here).
  {
    manifest::Film f = manifest::Film::open(film.dir);
    f.manifest.facts.reset();
    f.save();
  }
  // Declared after `no_replay`, so its variable is the one in force from here on and the quote
  // names the replay although Gemini is asked for.
  Replay replay;
  q = studio.ok("transcribe_quote", {{"dir", film.dir.string()}, {"engine", "gemini"}});
  EXPECT_NEAR(q["duration_s"].get<double>(), 0.5, 0.05);
  // Worked out from the measured duration, which varies slightly with the encoder. The sound's
  // bytes are cut to a whole number before the header is added.
  EXPECT_EQ(q["upload_bytes"], static_cast<std::uint64_t>(q["duration_s"].get<double>() * 32000) + 44);
  EXPECT_EQ(q["engine"], "Test replay \u00B7 nothing uploaded");
  EXPECT_TRUE(q["estimate"].is_null());
  EXPECT_EQ(studio.error("transcribe_quote", {{"dir", testing::temp_dir("nofilm").string()}}).find("No such file"), 0u);
}

}  // namespace
}  // namespace varnelle::commands::transcribe_test
