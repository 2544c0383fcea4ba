// The voice job's cue parts: each line paid for once, through pauses,
// kept replies, conversions, refused, silent and lost replies, a missing, killed,
// crashed or failing ffmpeg, an ffprobe that cannot judge a reply, a busy
// engine, two jobs sharing one clip cache and the scratch files of killed
// writers.
// Kiri TTS runs against a fake on 127.0.0.1.
#include "core/voice/parts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/engines/billed.hpp"
#include "core/jobs/lasting.hpp"
#include "core/media/helpers.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/voice_service.hpp"
#include "platform/process.hpp"
#include "support/error_text.hpp"
#include "support/file_limit.hpp"
#include "support/kept.hpp"
#include "support/media.hpp"
#include "support/voice_run.hpp"
#include "support/bounds.hpp"

namespace varnelle::voice::parts_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using fakes::ScopedEnv;
using testing::VoiceRun;

constexpr const char* kCues =
    "1\n00:00:01,000 --> 00:00:02,000\n[S1] one\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\n[S2] two\n\n"
    "3\n00:00:05,000 --> 00:00:06,000\nthree\n";

// Kiri through the fake, which answers a half-second tone unless told otherwise.
struct KiriRig {
  fakes::VoiceService service{"/audio/speech"};
  ScopedEnv url{"VARNELLE_KIRI_URL", service.url()};
  VoiceRun run{kCues, VoiceChoice::kiri()};

  // The notes of billed lines whose answers' fate is unknown and untold.
  std::size_t standing() const { return run.cache().replies().lost().size(); }
  // The job as its saved record tells it: "<state>: <error>".
  std::string saved() const {
    const jobs::Job job = jobs::Job::load(jobs::Job::path(run.dir, run.job.id));
    return std::string(jobs::state_name(job.state)) + ": " + job.error.value_or("");
  }
};

// What ffmpeg makes of a 440 Hz tone as 44.1 kHz stereo WAV.
std::string stereo_wav(const std::string& seconds = "0.5") {
  const fs::path file = testing::temp_dir("stereo") / "tone.wav";
  process::Command cmd{ffmpeg::find_tool("ffmpeg"),
                       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=" + seconds,
                        "-ar", "44100", "-ac", "2", file.string()},
                       {},
                       {}};
  EXPECT_TRUE(process::run(cmd).success());
  return testing::read_file(file);
}

// The cache's files that only a write in progress has: scratch outputs,
// parts, temporaries and a line's turn.
std::vector<std::string> scratch_in(const Cache& cache) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(cache.dir)) {
    const std::string name = entry.path().filename().string();
    for (const char* mark : {".conv", ".part", "tmp~", ".lock"})
      if (name.find(mark) != std::string::npos) found.push_back(name);
  }
  return found;
}

std::string silent_wav() {
  const auto head = wav::header(4800);
  return std::string(head.begin(), head.end()) + std::string(9600, '\0');
}

TEST(VoiceParts, PauseAndResumeSpeakOnlyTheUnvoicedLinesAndANewJobNone) {
  KiriRig rig;
  rig.run.run([](const jobs::Job& j) { return j.parts_done == 1; });
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Paused);
  EXPECT_EQ(rig.service.answered(), 1u);

  rig.run.run();
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << rig.run.job.error.value_or("");
  EXPECT_EQ(rig.service.answered(), 3u);
  EXPECT_TRUE(rig.run.logged("Cue 2: voiced, 0.50 s"));
  for (const Line& line : rig.run.lines()) {
    EXPECT_TRUE(rig.run.cache().meta(line.key));
    EXPECT_FALSE(fs::exists(rig.run.cache().path(line.key, "raw.wav")));
  }

  // Another draft makes another job of the same lines: nothing is asked again.
  Draft draft;
  draft.max_speed = 1.2f;
  rig.run.job = job(rig.run.srt, settings(rig.run.srt, draft, VoiceChoice::kiri(), {}));
  ASSERT_EQ(rig.run.job.parts_done, 0u);
  rig.run.run();
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Done);
  EXPECT_EQ(rig.service.answered(), 3u);
  EXPECT_TRUE(rig.run.logged(
      "Voiced since this job started: 0 cue(s) []; the other 3 clip(s) came from the cache"));
}

// Paused at cue 3, cue 1 edited on the Voice screen, resumed: the resume
// voices the new text, and the track is laid and recorded from the file as
// this run read it.
TEST(VoiceParts, AResumeVoicesALineEditedWhileTheJobWasPaused) {
  KiriRig rig;
  testing::write_text(rig.run.dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  rig.run.run([](const jobs::Job& j) { return j.parts_done == 2; });
  ASSERT_EQ(rig.run.job.state, jobs::JobState::Paused);
  ASSERT_EQ(rig.run.job.parts_done, 2u);
  set_texts(rig.run.srt, {{1, "one, said again"}});

  rig.run.job = jobs::Job::load(jobs::Job::path(rig.run.dir, rig.run.job.id));  // as Resume reads it
  rig.run.run();
  ASSERT_EQ(rig.run.job.state, jobs::JobState::Done) << rig.run.job.error.value_or("");
  EXPECT_TRUE(rig.run.logged("Cue 1 has changed since it was voiced: voicing again from there"));
  EXPECT_EQ(rig.service.answered(), 4u);  // the two voiced lines from the cache, the edited one and cue 3
  const auto requests = rig.service.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const testing::SeenRequest& r) {
    return r.body.find("one, said again") != std::string::npos;
  }));
  EXPECT_TRUE(rig.run.logged(
      "Track assembled from 3 clips (6 s long): 0 too long, 0 cut at the cue end, 0 without a voice"));
  const manifest::Film film = manifest::Film::open(rig.run.dir);
  EXPECT_EQ(film.manifest.files.at("film.km.wav").inputs.at("film.km.srt"), manifest::hash_bytes(rig.run.srt));
  EXPECT_TRUE(changed(rig.run.srt, read_cues(rig.run.srt)).empty());  // the snapshot holds the edit
}

// A cue whose times changed while paused needs its clip sped up for them:
// the resume makes it, and lays that one.
TEST(VoiceParts, AResumeSpeedsUpAgainAClipWhoseCueWasShortened) {
  VoiceRun run("1\n00:00:01,000 --> 00:00:03,000\none\n\n2\n00:00:04,000 --> 00:00:05,000\ntwo\n",
                VoiceChoice::fixture());
  const Line first = run.lines()[0];
  testing::put_clip(run.cache(), first.key, wav::Samples(52800, 3000));  // 1.1 s
  run.run([](const jobs::Job& j) { return j.parts_done == 1; });
  ASSERT_EQ(run.job.parts_done, 1u);
  testing::write_text(run.srt, "1\n00:00:01,000 --> 00:00:02,000\none\n\n2\n00:00:04,000 --> 00:00:05,000\ntwo\n");
  run.run();
  ASSERT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
  EXPECT_TRUE(run.logged("Cue 1 has changed since it was voiced: voicing again from there"));
  EXPECT_NEAR(static_cast<double>(wav::whole_samples(run.cache().sped(first.key, 1.10f)).value_or(0)), 48000, 2400);
}

TEST(VoiceParts, AKeptReplyIsDecodedWithoutARequest) {
  KiriRig rig;
  const Cache cache = rig.run.cache();
  const std::string key = rig.run.lines()[0].key;
  testing::write_file(cache.path(key, "raw.wav"), stereo_wav());
  rig.run.run();
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Done);
  EXPECT_EQ(rig.service.answered(), 2u);  // the other two lines
  const auto meta = cache.meta(key);
  ASSERT_TRUE(meta);
  EXPECT_GT(meta->ms, 400u);
  EXPECT_LE(meta->ms, 500u);
  for (const char* left : {"raw.wav", "err"}) EXPECT_FALSE(fs::exists(cache.path(key, left))) << left;
  EXPECT_EQ(scratch_in(cache), std::vector<std::string>{});
}

TEST(VoiceParts, APauseInAConversionKeepsTheReplyForTheResume) {
  KiriRig rig;
  rig.service.script({{200, stereo_wav()}});
  const fs::path bin = testing::temp_dir("bin");
  const fs::path started = bin / "started";
  fakes::write_program(bin, "ffmpeg", "touch '" + started.string() + "'\nexec sleep 30\n");
  std::stop_source source;
  {
    ScopedEnv slow("VARNELLE_BIN_DIR", bin.string());
    std::thread job([&] { rig.run.run({}, source); });
    for (const auto until = std::chrono::steady_clock::now() + varnelle::testing::hang_bound(); std::chrono::steady_clock::now() < until && !fs::exists(started);) std::this_thread::sleep_for(5ms);
    source.request_stop();
    job.join();
  }
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Paused);
  const std::string key = rig.run.lines()[0].key;
  EXPECT_TRUE(fs::exists(rig.run.cache().path(key, "raw.wav")));
  EXPECT_EQ(scratch_in(rig.run.cache()), std::vector<std::string>{});

  rig.run.run();
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << rig.run.job.error.value_or("");
  EXPECT_EQ(rig.service.answered(), 3u);  // the paused line was not asked again
  EXPECT_TRUE(rig.run.cache().meta(key));
}

TEST(VoiceParts, AGarbageReplyIsRemovedAndASilentOneKept) {
  struct Case { const char* name; std::string reply; bool kept; std::string reason; std::size_t asked_again; };
  const Case cases[] = {
      {"garbage", "not audio at all", false, "ffmpeg failed: ", 3},
      {"silence", silent_wav(), true, "The engine returned only silence for this line.", 0},
  };
  for (const auto& c : cases) {
    KiriRig rig;
    rig.service.script({{200, c.reply}});
    rig.run.run();
    EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << c.name;
    EXPECT_EQ(rig.run.job.problems, 3u) << c.name;  // three lines without a voice
    const Line line = rig.run.lines()[0];
    const auto reason = rig.run.cache().error(line.key);
    ASSERT_TRUE(reason) << c.name;
    EXPECT_TRUE(reason->starts_with(c.reason)) << *reason;
    EXPECT_TRUE(rig.run.logged("Cue 1: failed. " + *reason)) << c.name;
    EXPECT_EQ(fs::exists(rig.run.cache().path(line.key, "raw.wav")), c.kept) << c.name;
    EXPECT_FALSE(fs::exists(rig.run.cache().path(line.key, "json"))) << c.name;
    EXPECT_EQ(scratch_in(rig.run.cache()), std::vector<std::string>{}) << c.name;

    // The next job asks again only for replies that were removed.
    rig.service.script({{200, fakes::tone_wav()}});
    rig.run.job = job(rig.run.srt, settings(rig.run.srt, Draft{.clips = true}, VoiceChoice::kiri(), {}));
    rig.run.run();
    EXPECT_EQ(rig.service.answered(), 3 + c.asked_again) << c.name;
    EXPECT_EQ(rig.run.cache().meta(line.key).has_value(), !c.kept) << c.name;
    EXPECT_EQ(rig.run.cache().error(line.key).has_value(), c.kept) << c.name;
  }
}

TEST(VoiceParts, WithoutFfmpegTheJobStopsAndKeepsTheReply) {
  KiriRig rig;
  rig.service.script({{200, stereo_wav()}});
  {
    ScopedEnv path("PATH", testing::temp_dir("nothing").string());
    rig.run.run();
  }
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Failed);
  EXPECT_EQ(rig.run.job.error, "ffmpeg was not found. Install it or put it on PATH.");
  const std::string key = rig.run.lines()[0].key;
  EXPECT_TRUE(fs::exists(rig.run.cache().path(key, "raw.wav")));
  EXPECT_FALSE(rig.run.cache().error(key));
  EXPECT_EQ(rig.service.answered(), 1u);

  rig.run.run();  // ffmpeg is back
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << rig.run.job.error.value_or("");
  EXPECT_EQ(rig.service.answered(), 3u);
  EXPECT_TRUE(rig.run.cache().meta(key));
}

// The disk fills as a reply arrives: the reply is held in memory, the
// failed write gives its bytes back, the job record is saved, and a resume in
// the same process saves the reply and asks nothing again. The job runs while
// files may not grow past 16 KB (the reply is about 48 KB).
TEST(VoiceParts, AReplyThatCannotBeSavedIsHeldForTheResume) {
  KiriRig rig;
  const std::string key = rig.run.lines()[0].key;
  const fs::path record = jobs::Job::path(rig.run.dir, rig.run.job.id);
  const std::string seen = testing::answer_within(16 * 1024, [&](const std::function<void()>& room) -> std::string {
    rig.run.run();
    const std::string error = rig.run.job.error.value_or("");
    if (rig.run.job.state != jobs::JobState::Failed) return "the first run did not fail";
    if (!scratch_in(rig.run.cache()).empty()) return "a temporary file was left";
    if (jobs::Job::load(record).state != jobs::JobState::Failed) return "the failed record was not saved";
    if (!error.starts_with("The engine's reply for cue 1 could not be saved (") ||
        !error.ends_with("It is held until a resume saves it, so it is not paid for again: free some space and "
                         "resume before quitting the studio."))
      return "the failure does not say that the reply is held: " + error;
    rig.run.run();  // the disk still refuses it: nothing is asked again
    if (rig.run.job.error.value_or("").find("(the disk still refuses it)") == std::string::npos)
      return "a run on the still full disk did not fail so: " + rig.run.job.error.value_or("");
    room();
    rig.run.run();
    if (rig.run.job.state != jobs::JobState::Done) return "the resume did not finish: " + rig.run.job.error.value_or("");
    if (!rig.run.logged("Cue 1: the engine's reply held since its write failed is saved now"))
      return "the held reply was not saved";
    return "held, then saved";
  });
  EXPECT_EQ(seen, "held, then saved");
  EXPECT_EQ(rig.service.answered(), 3u);  // cue 1 was paid for once
  EXPECT_TRUE(rig.run.cache().meta(key));
  EXPECT_EQ(jobs::Job::load(record).state, jobs::JobState::Done);
}

// However the conversion ends, a reply that holds sound is kept.
TEST(VoiceParts, AConversionCutShortOrFailingKeepsTheReplyForTheResume) {
  struct Case { const char* name; const char* end; std::string error; };
  const Case cases[] = {
      {"killed", "kill -KILL $$", "ffmpeg failed: "},
      {"crashed", "kill -SEGV $$", "ffmpeg failed: "},
      {"stopped by the system", "kill -TERM $$", "ffmpeg failed: "},
      {"ended by a signal it caught", "exit 255", "ffmpeg failed: "},  // ffmpeg's own status then
      // A newer ffmpeg's words for a full disk.
      {"unable to write, in other words",
       "echo '[out#0/wav @ 0x1] Error writing trailer: No space left on device' >&2; exit 1",
       "No space left on device (os error 28). Free some space on that disk, then try again."},
      {"ended well, leaving no whole WAV", "exit 0",
       "The audio is not a 48 kHz mono 16-bit WAV: no RIFF/WAVE header."},
  };
  for (const auto& c : cases) {
    KiriRig rig;
    rig.service.script({{200, stereo_wav()}});
    const fs::path bin = testing::temp_dir("bin");
    // Half a header into its output, then the end of the case.
    fakes::write_program(bin, "ffmpeg",
                         std::string("ulimit -c 0\nfor out; do :; done\nprintf RIFF > \"$out\"\n") + c.end + "\n");
    {
      ScopedEnv cut_short("VARNELLE_BIN_DIR", bin.string());
      rig.run.run();
    }
    EXPECT_EQ(rig.run.job.state, jobs::JobState::Failed) << c.name;
    EXPECT_EQ(rig.run.job.error, c.error) << c.name;
    const std::string key = rig.run.lines()[0].key;
    EXPECT_TRUE(fs::exists(rig.run.cache().path(key, "raw.wav"))) << c.name;
    EXPECT_FALSE(rig.run.cache().error(key)) << c.name;
    EXPECT_EQ(scratch_in(rig.run.cache()), std::vector<std::string>{}) << c.name;

    rig.run.run();  // the real ffmpeg
    EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << c.name << ": " << rig.run.job.error.value_or("");
    EXPECT_EQ(rig.service.answered(), 3u) << c.name;  // the kept reply was not paid for again
    EXPECT_TRUE(rig.run.cache().meta(key)) << c.name;
    EXPECT_FALSE(fs::exists(rig.run.cache().path(key, "raw.wav"))) << c.name;
  }
}

// Only a reply that ffprobe judged is removed.
TEST(VoiceParts, AGarbageReplyIsKeptWhileFfprobeCannotLookAtIt) {
  for (const testing::BrokenProbe& how : testing::kBrokenProbes) {
    KiriRig rig;
    rig.service.script({{200, "not audio at all"}});
    const fs::path bin = testing::temp_dir("bin");
    testing::put_broken_ffprobe(bin, how);
    {
      ScopedEnv broken("VARNELLE_BIN_DIR", bin.string());
      rig.run.run();
    }
    EXPECT_EQ(rig.run.job.state, jobs::JobState::Failed) << how.name;
    EXPECT_TRUE(rig.run.job.error.value_or("").starts_with("ffmpeg failed: ")) << how.name;
    const std::string key = rig.run.lines()[0].key;
    EXPECT_TRUE(fs::exists(rig.run.cache().path(key, "raw.wav"))) << how.name;
    EXPECT_FALSE(rig.run.cache().error(key)) << how.name;

    rig.run.run();  // the real ffprobe judges it
    EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << how.name;
    EXPECT_FALSE(fs::exists(rig.run.cache().path(key, "raw.wav"))) << how.name;
    EXPECT_TRUE(rig.run.cache().error(key)) << how.name;
    EXPECT_EQ(rig.service.answered(), 3u) << how.name;
  }
}

// ffmpeg's writes fail as on a full disk: at its end, with status 0, or
// mid-way, with status 1.
TEST(VoiceParts, AConversionThatCannotWriteKeepsTheReplyForTheResume) {
  struct Case { const char* name; std::string seconds; const char* said; };
  const Case cases[] = {
      {"its last writes", "0.5", "ffmpeg failed: Error writing trailer of "},
      {"mid-way", "4", "ffmpeg failed: av_interleaved_write_frame(): File too large\nError writing trailer of "},
  };
  for (const auto& c : cases) {
    KiriRig rig;
    rig.service.script({{200, stereo_wav(c.seconds)}});
    {
      ScopedEnv full("VARNELLE_BIN_DIR", testing::size_limited_ffmpeg(8).string());
      rig.run.run();
    }
    EXPECT_EQ(rig.run.job.state, jobs::JobState::Failed) << c.name;
    const std::string error = rig.run.job.error.value_or("");
    EXPECT_TRUE(error.starts_with(c.said) && error.ends_with(": File too large")) << c.name << ": " << error;
    const std::string key = rig.run.lines()[0].key;
    EXPECT_TRUE(fs::exists(rig.run.cache().path(key, "raw.wav"))) << c.name;
    EXPECT_FALSE(rig.run.cache().meta(key)) << c.name;  // not voiced
    EXPECT_FALSE(rig.run.cache().error(key)) << c.name;
    EXPECT_EQ(scratch_in(rig.run.cache()), std::vector<std::string>{}) << c.name;

    rig.run.run();  // room again
    EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << c.name << ": " << rig.run.job.error.value_or("");
    EXPECT_EQ(rig.service.answered(), 3u) << c.name;  // the kept reply was not paid for again
    const auto meta = rig.run.cache().meta(key);
    ASSERT_TRUE(meta) << c.name;
    EXPECT_NEAR(static_cast<double>(meta->ms), std::stod(c.seconds) * 1000, 100) << c.name;
  }
}

TEST(VoiceParts, ASpedUpClipThatCannotBeWrittenWholeIsNotPutInPlace) {
  VoiceRun run("1\n00:00:01,000 --> 00:00:02,000\none\n", VoiceChoice::fixture());
  const Line line = run.lines()[0];
  testing::put_clip(run.cache(), line.key, wav::Samples(52800, 3000));  // 1.1 s into a 1 s cue
  const fs::path sped = run.cache().sped(line.key, 1.10f);
  {
    ScopedEnv full("VARNELLE_BIN_DIR", testing::size_limited_ffmpeg(8).string());
    run.run();
  }
  EXPECT_EQ(run.job.state, jobs::JobState::Failed);
  const std::string error = run.job.error.value_or("");
  EXPECT_TRUE(error.starts_with("ffmpeg failed: Error writing trailer of ") && error.ends_with(": File too large"))
      << error;
  EXPECT_FALSE(fs::exists(sped));
  EXPECT_EQ(scratch_in(run.cache()), std::vector<std::string>{});

  run.run();
  EXPECT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
  EXPECT_NEAR(static_cast<double>(wav::whole_samples(sped).value_or(0)), 48000, 2400);
}

TEST(VoiceParts, ASpedUpClipIsMadeAgainUnlessWhole) {
  constexpr const char* kOne = "1\n00:00:01,000 --> 00:00:02,000\none\n";
  const fs::path made = testing::temp_dir("made") / "clip.wav";
  wav::write(made, wav::Samples(24000, 500));
  const std::string half_second = testing::read_file(made);
  wav::write(made, wav::Samples(48000, 500));
  const std::string whole = testing::read_file(made);  // a second, as 1.1 s at 1.10 gives
  struct Case { const char* name; std::string sped; bool kept; };
  const Case cases[] = {
      {"empty, as a power cut leaves it", "", false},
      {"cut short", whole.substr(0, whole.size() / 2), false},
      {"another clip's", half_second, false},
      {"whole", whole, true},
  };
  for (const auto& c : cases) {
    VoiceRun run(kOne, VoiceChoice::fixture());
    const Line line = run.lines()[0];
    testing::put_clip(run.cache(), line.key, wav::Samples(52800, 3000));  // 1.1 s into a 1 s cue
    const fs::path sped = run.cache().sped(line.key, 1.10f);
    testing::write_file(sped, c.sped);
    run.run();
    EXPECT_EQ(run.job.state, jobs::JobState::Done) << c.name << ": " << run.job.error.value_or("");
    EXPECT_EQ(testing::read_file(sped) == c.sped, c.kept) << c.name;
    std::size_t samples = 0;
    try {
      samples = wav::read(sped).size();
    } catch (const Error&) {
    }
    EXPECT_NEAR(static_cast<double>(samples), 48000, 2400) << c.name;  // a second, within atempo's slack
  }
}

TEST(VoiceParts, ARunRemovesTheScratchOfKilledWritersAndKeepsOnesAtWork) {
  constexpr const char* kOne = "1\n00:00:01,000 --> 00:00:02,000\none\n";
  VoiceRun run(kOne, VoiceChoice::fixture());
  const Cache cache = run.cache();
  const std::string key = run.lines()[0].key;
  // Parts of a clip and of a sped-up clip, and a conversion, whose writers were killed.
  const std::vector<fs::path> gone{cache.dir / (key + ".4242-1.part.wav"), cache.dir / (key + "-x1.10.4242-2.part.wav"),
                                   cache.dir / (key + ".conv.4242-3.wav")};
  for (const fs::path& file : gone) testing::write_file(file, "RIFF");
  // Another job's, at work on this very moment.
  const ScratchFile part(cache.sped("other", 1.2f), "part.wav");
  const ScratchFile conversion(cache.path("other", "conv.wav"), "wav");
  run.run();
  EXPECT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
  for (const fs::path& file : gone) EXPECT_FALSE(fs::exists(file)) << file;
  for (const ScratchFile* live : {&part, &conversion}) EXPECT_TRUE(fs::exists(live->path)) << live->path;
}

TEST(ConcurrentVoiceParts, TwoJobsOnOneLinePayOnceForOneClip) {
  KiriRig rig;
  // Both jobs ask while the reply is on its way; it needs converting.
  rig.service.script({{.body = stereo_wav(), .after = 300ms}, {200, fakes::tone_wav()}});
  VoiceRun other(rig.run, "other.km.srt", kCues, VoiceChoice::kiri());  // another track of the same lines
  const std::string key = rig.run.lines()[0].key;
  ASSERT_EQ(other.lines()[0].key, key);

  std::thread first([&] { rig.run.run(); });
  std::thread second([&] { other.run(); });
  first.join();
  second.join();
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Done) << rig.run.job.error.value_or("");
  EXPECT_EQ(other.job.state, jobs::JobState::Done) << other.job.error.value_or("");
  EXPECT_EQ(rig.service.answered(), 3u);  // each shared line once
  const auto meta = rig.run.cache().meta(key);
  ASSERT_TRUE(meta);
  EXPECT_EQ(wav::read(rig.run.cache().path(key, "wav")).size() * 1000 / 48000, meta->ms);
  EXPECT_FALSE(fs::exists(rig.run.cache().path(key, "raw.wav")));
  EXPECT_EQ(scratch_in(rig.run.cache()), std::vector<std::string>{});
}

std::string told(int cue, std::string_view why) {
  return fmt::format(
      "failed: The voice clip of cue {} of film.km.srt was paid for, but {}, so it is lost. Try again to ask for it "
      "again; it is billed again.",
      cue, why);
}

// Kiri makes cue 2's clip, and its answer is lost in each way a network
// loses one. The run stops at once saying so, in its saved record, with cue
// 1 voiced and kept; the line is not asked again by the engine's retries,
// and its note goes once the record tells it. Only Try again asks once more.
TEST(VoiceParts, AClipLostOnTheWayIsToldAtOnceAndOnlyTryAgainPaysAgain) {
  engines::set_billed_limits_for_tests(http::Limits{std::nullopt, 300ms});
  for (const testing::Fate fate : testing::kFates) {
    const char* name = testing::fate_name(fate);
    KiriRig rig;
    rig.service.server().fail_after_work("POST", "/audio/speech", fate, 1, 1);
    rig.run.run();
    const std::string ended = rig.saved();
    const std::string whole = told(2, testing::why_lost_as(fate));
    EXPECT_TRUE(ended.starts_with(whole.substr(0, whole.find(", so it is lost"))) &&
                ended.ends_with(", so it is lost. Try again to ask for it again; it is billed again."))
        << name << ": " << ended;
    EXPECT_EQ(rig.run.job.parts_done, 1u) << name;
    EXPECT_TRUE(rig.run.cache().meta(rig.run.lines()[0].key)) << name << ": cue 1 is kept";
    EXPECT_EQ(rig.service.answered(), 2u) << name << ": cue 2 was not asked again";
    EXPECT_EQ(rig.standing(), 0u) << name << ": told, so its note goes";

    rig.run.run();  // Try again
    EXPECT_EQ(rig.saved(), "done: ") << name;
    EXPECT_EQ(rig.service.answered(), 4u) << name << ": cue 2 once more, and cue 3";
  }
  engines::set_billed_limits_for_tests(std::nullopt);
}

// Cue 1's clip is lost where nobody could be told at once: the run was
// paused while Kiri made it (a close does the same), or the record that
// tells the loss could not be saved. Its note stands. The next Resume, in
// the same studio, tells the loss and asks nothing; only Try again then
// asks once more.
TEST(VoiceParts, AResumeThatFindsAClipLostTellsItBeforeAskingAgain) {
  for (const bool paused : {true, false}) {
    const char* name = paused ? "paused while asked" : "the telling record refused";
    KiriRig rig;
    const fs::path blocker = jobs::Job::path(rig.run.dir, rig.run.job.id).replace_extension("tmp~");
    std::stop_source pause;
    std::atomic<bool> asked{false};
    rig.service.answer_by([&](const std::string&) {
      if (!asked.exchange(true) && !paused) fs::create_directories(blocker / "x");
      return fakes::Reply{200, fakes::tone_wav(), false, paused ? 200ms : 0ms};
    });
    rig.service.server().fail_after_work("POST", "/audio/speech", testing::Fate::BadGateway);
    std::thread pauser;
    if (paused)
      pauser = std::thread([&] {
        while (!asked) std::this_thread::sleep_for(1ms);
        pause.request_stop();
      });
    try {
      rig.run.run({}, pause);
    } catch (const Error& e) {
      EXPECT_FALSE(paused) << e.text();  // the record could not be saved
    }
    if (pauser.joinable()) pauser.join();
    ASSERT_TRUE(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + varnelle::testing::hang_bound()));
    EXPECT_EQ(rig.standing(), 1u) << name << ": untold, so the note stays";
    EXPECT_EQ(rig.saved(), paused ? "paused: " : "running: ") << name;
    fs::remove_all(blocker);  // room again

    rig.run.run();  // Resume
    EXPECT_EQ(rig.saved(), told(1, "its answer was never saved")) << name;
    EXPECT_EQ(rig.service.answered(), 1u) << name << ": nothing asked again before the loss is told";
    EXPECT_EQ(rig.standing(), 0u) << name;

    rig.run.run();  // Try again
    EXPECT_EQ(rig.saved(), "done: ") << name;
    EXPECT_EQ(rig.service.answered(), 4u) << name;
  }
}

TEST(VoiceParts, ABusyEngineIsWaitedForSixtyFiveMinutesPerLine) {
  KiriRig rig;
  rig.service.script({{429, R"({"error":{"message":"Too many requests"}})"}});
  rig.run.run();
  const std::string busy =
      "Kiri's rate limit is reached (Too many requests). Its limits are 100 lines a minute, 1,000 an hour and 5,000 "
      "a day";
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Failed);
  EXPECT_EQ(rig.run.job.error, busy + ", and it did not clear in 65 minutes. Resume later; voiced cues are kept.");
  EXPECT_EQ(rig.service.answered(), 68u);
  std::vector<std::chrono::milliseconds> waits{15s, 30s, 45s};
  waits.resize(67, 60s);
  EXPECT_EQ(rig.run.sleeps.waits, waits);
  const auto log = rig.run.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Cue 1: " + busy + ". Waiting and trying again"), 1);
  const auto noted = [&](const std::string& note) {
    return std::any_of(rig.run.reports.begin(), rig.run.reports.end(), [&](const jobs::Job& j) { return j.note == note; });
  };
  EXPECT_TRUE(noted("Waiting on Kiri TTS: " + busy +
                    ". Cue 1 is tried again in 15 s (waited 0 min so far, up to 65). Voiced lines are kept."));
  EXPECT_TRUE(noted("Waiting on Kiri TTS: " + busy +
                    ". Cue 1 is tried again in 60 s (waited 64 min so far, up to 65). Voiced lines are kept."));

  // A resume starts the line's budget afresh.
  rig.service.script({{429, "{}"}, {200, fakes::tone_wav()}});
  rig.run.sleeps.waits.clear();
  rig.run.run();
  EXPECT_EQ(rig.run.job.state, jobs::JobState::Done);
  EXPECT_EQ(rig.run.sleeps.waits, (std::vector<std::chrono::milliseconds>{15s}));
}

TEST(VoiceParts, BusyWaitsGrowToAMinute) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 15}, {1, 15}, {2, 30}, {4, 60}, {5, 60}, {4'000'000'000u, 60}};
  for (const auto& [attempt, seconds] : cases) EXPECT_EQ(busy_wait(attempt), seconds) << attempt;
}

TEST(VoiceParts, AJobThatNoLongerMatchesItsFilesFailsBeforeAnyCue) {
  using testing::error_text;
  VoiceRun run(kCues, VoiceChoice::fixture());
  jobs::Job no_input = run.job;
  no_input.inputs.clear();
  jobs::Job not_settings = run.job;
  not_settings.settings = json::Value::array();
  VoiceRun long_film(kCues, VoiceChoice::fixture(), {}, 13ull * 3600 * 1000);
  struct Case { const char* name; jobs::Job job; std::string error; };
  const Case cases[] = {
      {"no input", no_input, "The job has no input file."},
      {"settings not a record", not_settings, "could not read JSON: invalid type: sequence, expected struct Settings"},
      {"too long for a WAV file", long_film.job,
       "A voice track can be at most 12 h 25 min long; this one would run 13 h 00 min. Cut the film into parts on "
       "the Split screen first."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text([&] { Parts parts(c.job); }), c.error) << c.name;

  testing::write_text(run.srt, std::string(kCues) + "\n4\n00:00:07,000 --> 00:00:08,000\nfour\n");
  EXPECT_EQ(error_text([&] { Parts parts(run.job); }),
            run.srt.string() + " now has 4 cues, not 3. Start the voicing again.");
}

}  // namespace
}  // namespace varnelle::voice::parts_test
