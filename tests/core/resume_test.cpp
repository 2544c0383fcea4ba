// Every job kind, paused after a part, with one input its parts read changed
// meanwhile, then resumed as the jobs list resumes it (the saved record run
// again): the kind redoes the parts that read the input, and makes and
// records its output from the input as it is now, or refuses with an error
// that names the file. Real ffmpeg and tiny generated media; the test
// engines, the real yt-dlp and the fake site on 127.0.0.1 stand in for
// services.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/combine/job.hpp"
#include "core/download/jobs.hpp"
#include "core/download/ytdlp.hpp"
#include "core/jobs/run.hpp"
#include "core/kinds.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/probe.hpp"
#include "core/publish/job.hpp"
#include "core/split/split.hpp"
#include "core/transcribe/job.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/job.hpp"
#include "core/translate/plan.hpp"
#include "core/translate/sources.hpp"
#include "core/voice/job.hpp"
#include "core/voice/lines.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "fakes/scribe_replies.hpp"
#include "fakes/site.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/stale.hpp"
#include "support/temp_home.hpp"
#include "support/voice_run.hpp"

namespace varnelle::resume_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_video;
using testing::write_text;

// One kind's job over files of its own, the pause, the change made while it
// stands paused, and what the resumed job must come to.
struct Scene {
  std::shared_ptr<void> rig;  // keeps the job's files and stand-ins alive
  jobs::Job job;
  std::function<bool(const jobs::Job&)> pause_at;  // raises the pause on the report that satisfies it
  std::function<void()> change;
  std::function<void(const jobs::Job&)> check;  // of the resumed job, ended
};

struct Row {
  const char* name;
  std::function<Scene()> scene;
  const char* skip = nullptr;  // why the row is left out for now
};

// Runs a job with its kind's real parts until it ends, done, paused or failed.
jobs::Job run(jobs::Job job, const std::function<bool(const jobs::Job&)>& pause_at = {}) {
  jobs::register_kind(job.tool, kind_of(job.tool));  // other suites plug in fakes
  std::stop_source pause;
  return jobs::run(std::move(job), jobs::PauseSignal(pause.get_token()), [&](const jobs::Job& j) {
    if (pause_at && pause_at(j)) pause.request_stop();
  });
}

std::function<bool(const jobs::Job&)> after(std::uint32_t parts) {
  return [parts](const jobs::Job& j) { return j.parts_done == parts; };
}

bool logged(const jobs::Job& job, const std::string& text) {
  return std::any_of(job.log_lines.begin(), job.log_lines.end(), [&](const jobs::LogLine& l) { return l.text == text; });
}

// Whether the resumed job ended done; a failure of the test when not.
bool ended_done(const jobs::Job& job) {
  EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
  return job.state == jobs::JobState::Done;
}

// The resumed job refused, in words that begin as `words` do: with the
// changed file's name.
void expect_refused(const jobs::Job& job, const std::string& words) {
  EXPECT_EQ(job.state, jobs::JobState::Failed);
  EXPECT_TRUE(job.error.value_or("").starts_with(words)) << job.error.value_or("");
}

// A film folder with film.json, so that outputs are recorded with their inputs.
fs::path film_folder() {
  const fs::path dir = testing::temp_dir("Film");
  manifest::Film film{dir, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  film.manifest.source = "film.mp4";
  film.save();
  return dir;
}

// What film.json records `output` as made from: `input`'s hash as read.
std::string recorded_input(const fs::path& dir, const std::string& output, const std::string& input) {
  const manifest::Film film = manifest::Film::open(dir);
  const auto record = film.manifest.files.find(output);
  if (record == film.manifest.files.end()) return "no record of " + output;
  const auto hash = record->second.inputs.find(input);
  return hash == record->second.inputs.end() ? "no input " + input : hash->second;
}

// ---- transcribe: the extraction reads the film; the engine part sends its sound

Scene transcription(std::uint32_t paused_after) {
  const fs::path dir = film_folder();
  const fs::path media = dir / "film.mp4";
  EXPECT_TRUE(make_video(media, 0.5));
  write_text(dir / "replay.json", fakes::scribe_reply(3, 20));
  const transcribe::Settings settings{engines::EngineChoice::fixture(dir / "replay.json"), std::nullopt, std::nullopt,
                                      false, {42, 7000}, {transcribe::Out::Kind::Stem, dir / "film"}};
  Scene scene{nullptr, transcribe::job(media, settings), after(paused_after),
              [media] { ASSERT_TRUE(make_video(media, 1.5)); }, {}};
  if (paused_after == 1) {
    scene.check = [dir, media](const jobs::Job& job) {
      if (!ended_done(job)) return;
      EXPECT_TRUE(logged(job, "film.mp4 has changed since its sound was extracted: extracting it again"));
      EXPECT_EQ(recorded_input(dir, "film.en.srt", "film.mp4"), manifest::hash_bytes(media));
    };
  } else {
    scene.check = [](const jobs::Job& job) {
      expect_refused(job, "film.mp4 has changed since its sound was sent to the test engine.");
    };
  }
  return scene;
}

// ---- translate: every batch reads the English cues; the finish reads them
// and the Khmer file; a shorter run's batches read the Khmer lines too

std::map<std::uint32_t, std::string> every_line(const std::string& km) {
  std::map<std::uint32_t, std::string> lines;
  for (std::uint32_t n = 1; n <= 60; ++n) lines[n] = km;
  return lines;
}

struct TranslateRig {
  fs::path dir = film_folder();
  fs::path source = dir / "film.en.srt";
  fs::path out = dir / "film.km.srt";
  translator::TranslatorChoice engine =
      translator::TranslatorChoice::fixture(translate::testing::replay(dir / "replay.json", every_line("ក")));
  TranslateRig() { write_text(source, srt::write(translate::testing::cues(60))); }  // batches 1–50 and 51–60
  jobs::Job job(translator::Task task) const {
    return translate::job(source, translate::Settings::make(source, out, engine, task, std::nullopt,
                                                            translate::testing::options(), {}));
  }
};

Scene translation(const std::string& input) {
  auto rig = std::make_shared<TranslateRig>();
  if (input == "source") {
    return {rig, rig->job(translator::Task::Translate), after(1),
            [rig] { write_text(rig->source, srt::write(translate::testing::cues(61))); },
            [](const jobs::Job& job) {
              expect_refused(job, "film.en.srt changed since this job started. Start the translation again.");
            }};
  }
  // A Khmer file of an earlier run, which the user edits while this one is paused.
  EXPECT_EQ(run(rig->job(translator::Task::Translate)).state, jobs::JobState::Done);
  translate::testing::replay(rig->dir / "replay.json", every_line("ខ"));
  if (input == "khmer") {
    return {rig, rig->job(translator::Task::Translate), after(1),
            [rig] { translate::save(rig->out, {{55, "កែ", true}}); },
            [rig](const jobs::Job& job) {
              if (!ended_done(job)) return;
              const auto km = translate::read_km(rig->out);
              EXPECT_EQ(km.at(55), "កែ") << "the edit made while paused is kept";
              EXPECT_EQ(km.at(56), "ខ");
              EXPECT_EQ(recorded_input(rig->dir, "film.km.srt", "film.en.srt"), manifest::hash_bytes(rig->source));
            }};
  }
  // A shorter run asks about the Khmer lines as they stood when it began.
  return {rig, rig->job(translator::Task::Shorter), after(1),
          [rig] { translate::save(rig->out, {{5, "ខ្មែរថ្មី", true}}); },
          [](const jobs::Job& job) {
            if (!ended_done(job)) return;
            EXPECT_TRUE(logged(job, "film.km.srt changed since this job started, so it starts afresh."));
          }};
}

// ---- voice: each cue part reads its line (text, speaker, times); the last
// part lays every line

constexpr const char* kVoiceCues =
    "1\n00:00:01,000 --> 00:00:03,000\none\n\n"
    "2\n00:00:04,000 --> 00:00:05,000\ntwo\n\n"
    "3\n00:00:06,000 --> 00:00:07,000\nthree\n";

Scene voicing(const std::string& input) {
  auto rig = std::make_shared<testing::VoiceRun>(kVoiceCues, voice::VoiceChoice::fixture());
  write_text(rig->dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  Scene scene{rig, rig->job, after(2), {}, {}};
  if (input == "text") {
    scene.change = [rig] { voice::set_texts(rig->srt, {{1, "one, said again"}}); };
    scene.check = [rig](const jobs::Job& job) {
      if (!ended_done(job)) return;
      EXPECT_TRUE(logged(job, "Cue 1 has changed since it was voiced: voicing again from there"));
      EXPECT_TRUE(std::any_of(job.log_lines.begin(), job.log_lines.end(), [](const jobs::LogLine& l) {
        return l.text.starts_with("Track assembled from 3 clips") && l.text.ends_with(", 0 without a voice");
      }));
      EXPECT_EQ(recorded_input(rig->dir, "film.km.wav", "film.km.srt"), manifest::hash_bytes(rig->srt));
    };
  } else if (input == "times") {
    // Cue 1's clip is 1.1 s: it fits its 2 s, and needs speeding up once the cue is cut to 1 s.
    const std::string key = rig->lines()[0].key;
    testing::put_clip(rig->cache(), key, wav::Samples(52800, 3000));
    scene.change = [rig] {
      std::string cues = kVoiceCues;
      cues.replace(cues.find("00:00:03,000"), 12, "00:00:02,000");
      write_text(rig->srt, cues);
    };
    scene.check = [rig, key](const jobs::Job& job) {
      if (!ended_done(job)) return;
      EXPECT_TRUE(wav::whole_samples(rig->cache().sped(key, 1.10f))) << "the clip sped up for its new times";
      EXPECT_EQ(recorded_input(rig->dir, "film.km.wav", "film.km.srt"), manifest::hash_bytes(rig->srt));
    };
  } else {
    scene.change = [rig] {
      write_text(rig->srt, std::string(kVoiceCues) + "\n4\n00:00:08,000 --> 00:00:09,000\nfour\n");
    };
    scene.check = [rig](const jobs::Job& job) {
      expect_refused(job, rig->srt.string() + " now has 4 cues, not 3. Start the voicing again.");
    };
  }
  return scene;
}

// ---- combine: the measurement reads the film, the voice and the music; the
// render reads them and the Khmer cues beside the voice and the subtitles

struct RenderRig {
  fs::path dir = film_folder();
  fs::path video = dir / "film.mp4", voice = dir / "film.km.wav", music = dir / "film.music.wav",
           cues = dir / "film.km.srt", out = dir / "film.km.mp4";
  RenderRig() {
    EXPECT_TRUE(make_video(video, 2));
    EXPECT_TRUE(testing::make_tone(voice, 2));
    EXPECT_TRUE(testing::make_tone(music, 2, 500));
    write_text(cues, "1\n00:00:00,000 --> 00:00:00,500\n[S1] សួស្តី\n\n");
  }
  combine::Settings settings() const {
    combine::Settings s;
    s.video = video;
    s.voice = voice;
    s.music = music;
    s.subs = {combine::Subs::Kind::Track, cues};
    s.mix = {{0, false}, {0, false}, {-6, false}, false};
    s.lufs = -16;
    s.out = out;
    return s;
  }
};

Scene render(const std::string& input) {
  auto rig = std::make_shared<RenderRig>();
  const fs::path changed = rig->dir / input;
  Scene scene{rig, combine::job(rig->settings()), after(1), {}, {}};
  scene.change = [rig, changed] {
    if (changed == rig->video) {
      ASSERT_TRUE(make_video(changed, 3));
    }
    if (changed == rig->voice) {
      ASSERT_TRUE(testing::make_tone(changed, 2, 700));
    }
    if (changed == rig->music) {
      ASSERT_TRUE(testing::make_tone(changed, 2, 900));
    }
    if (changed == rig->cues) write_text(changed, "1\n00:00:00,000 --> 00:00:01,500\n[S1] ជំរាបសួរ\n\n");
  };
  scene.check = [rig, input, changed](const jobs::Job& job) {
    if (!ended_done(job)) return;
    EXPECT_EQ(recorded_input(rig->dir, "film.km.mp4", input), manifest::hash_bytes(changed));
    EXPECT_EQ(testing::stale_inputs(rig->dir, "film.km.mp4"), std::vector<std::string>{});
    if (changed != rig->cues) {
      EXPECT_TRUE(logged(job, input + " has changed since the loudness was measured: measuring again"));
    }
    if (changed == rig->video) {
      EXPECT_NEAR(ffmpeg::probe(rig->out).duration_s, 3, 0.3);
    }
  };
  return scene;
}

// ---- split: its one part reads the video

Scene cut() {
  struct Rig {
    fs::path dir = testing::temp_dir("films");
    fs::path video = dir / "Film.mp4", out = dir / "chunks", bin = testing::temp_dir("slow");
    std::optional<fakes::ScopedEnv> slow;
  };
  auto rig = std::make_shared<Rig>();
  EXPECT_TRUE(testing::make_clip(rig->video, 64, 48, 6));
  // ffmpeg reading the film at its own pace, so the cut is still going when the pause comes.
  fakes::write_program(rig->bin, "ffmpeg", "exec '" + ffmpeg::find_tool("ffmpeg").string() + "' -re \"$@\"");
  rig->slow.emplace("VARNELLE_BIN_DIR", rig->bin.string());
  return {rig, split::job({rig->video, 10, rig->out}),
          [](const jobs::Job& j) { return j.note == "Cutting the video into chunks" && j.part_fraction > 0; },
          [rig] {
            rig->slow.reset();
            ASSERT_TRUE(testing::make_clip(rig->video, 64, 48, 3));
          },
          [rig](const jobs::Job& job) {
            if (!ended_done(job)) return;
            const split::Chunks list = split::open(rig->out / "Film.chunks.json");
            ASSERT_EQ(list.chunks.size(), 1u);
            EXPECT_NEAR(list.chunks[0].duration_s, 3, 0.5) << "cut from the video as it is now";
          }};
}

// ---- download: its one part reads the video behind the link

// A video served on 127.0.0.1 a little at a time, as range requests ask.
struct SlowVideo {
  testing::FakeServer server;
  std::string bytes;
  std::mutex mutex;
  std::atomic<bool> slow = true;
  SlowVideo() {
    server.routes().Get("/film.mp4", [this](const httplib::Request&, httplib::Response& res) {
      std::string served;
      {
        std::lock_guard lock(mutex);
        served = bytes;
      }
      res.set_content_provider(served.size(), "video/mp4",
                               [this, served](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t n = std::min<std::size_t>(length, 1024);
                                 if (slow) std::this_thread::sleep_for(20ms);
                                 return sink.write(served.data() + offset, n);
                               });
    });
    server.start();
  }
  void serve(const fs::path& file) {
    std::lock_guard lock(mutex);
    bytes = testing::read_text(file);
  }
};

// `seconds`: how long the video the link serves once the download is paused is.
Scene fetch(double seconds) {
  struct Rig {
    SlowVideo site;
    fs::path media = testing::temp_dir("media");
  };
  auto rig = std::make_shared<Rig>();
  EXPECT_TRUE(testing::make_clip(rig->media / "first.mp4", 160, 120, 4));
  EXPECT_TRUE(testing::make_clip(rig->media / "second.mp4", 160, 120, seconds));
  rig->site.serve(rig->media / "first.mp4");
  download::ytdlp::Info info;
  info.url = rig->site.server.url("/film.mp4");
  info.title = "film";
  download::Choices choices;
  choices.quality = download::Quality::P720;
  choices.rights = true;
  const jobs::Job job = download::videos(testing::temp_dir("library"), info, choices).at(0).build();
  return {rig, job, [](const jobs::Job& j) { return j.part_fraction > 0.5f; },
          [rig] {
            rig->site.serve(rig->media / "second.mp4");
            rig->site.slow = false;
          },
          [rig](const jobs::Job& job) {
            if (!ended_done(job)) return;
            ASSERT_TRUE(job.output);
            EXPECT_TRUE(testing::read_text(*job.output) == testing::read_text(rig->media / "second.mp4"))
                << "the film is the video as the link serves it now, whole";
          }};
}

// ---- publish: the series part reads the poster and the banner; episode
// part n reads episode n

Scene publishing(const std::string& input) {
  struct Rig {
    testing::FakeSite site;
    fs::path dir = testing::temp_dir("Film");
    publish::Settings request;
  };
  auto rig = std::make_shared<Rig>();
  keys::shared().remember(keys::KeyId::Sorella, rig->site.password);
  rig->request.url = rig->site.url();
  rig->request.email = rig->site.email;
  rig->request.dir = rig->dir;
  rig->request.series.title = "Tea Time";
  for (int n = 1; n <= 2; ++n) {
    const fs::path video = rig->dir / ("ep" + std::to_string(n) + ".mp4");
    EXPECT_TRUE(make_video(video));
    rig->request.episodes.push_back({video, "Episode " + std::to_string(n)});
  }
  rig->request.poster = rig->dir / "poster.png";
  write_text(*rig->request.poster, "poster bytes");
  const fs::path changed = rig->dir / input;
  Scene scene{rig, publish::job(rig->request), after(input == "poster.png" ? 1 : 2),
              [changed] {
                if (changed.extension() == ".mp4") {
                  ASSERT_TRUE(make_video(changed, 0.8));
                } else {
                  write_text(changed, "another poster");
                }
              },
              {}};
  scene.check = [changed](const jobs::Job& job) { expect_refused(job, changed.string() + " has changed since"); };
  return scene;
}

std::vector<Row> rows() {
  return {
      {"TranscribeFilmAfterTheExtraction", [] { return transcription(1); }},
      {"TranscribeFilmAfterTheEnginesReply", [] { return transcription(2); }},
      {"TranslateSourceAfterABatch", [] { return translation("source"); }},
      {"TranslateKhmerLineAfterABatch", [] { return translation("khmer"); }},
      {"TranslateShorterKhmerLineAfterABatch", [] { return translation("shorter"); }},
      {"VoiceCueTextAfterItsPart", [] { return voicing("text"); }},
      {"VoiceCueTimesAfterItsPart", [] { return voicing("times"); }},
      {"VoiceCueAddedAfterAPart", [] { return voicing("added"); }},
      {"CombineFilmAfterTheMeasurement", [] { return render("film.mp4"); }},
      {"CombineVoiceAfterTheMeasurement", [] { return render("film.km.wav"); }},
      {"CombineMusicAfterTheMeasurement", [] { return render("film.music.wav"); }},
      {"CombineKhmerCuesAfterTheMeasurement", [] { return render("film.km.srt"); }},
      {"SplitVideoDuringTheCut", [] { return cut(); }},
      {"DownloadLinkedVideoLongerDuringTheFetch", [] { return fetch(8); }},
      {"DownloadLinkedVideoShorterDuringTheFetch", [] { return fetch(1); }},
      {"PublishPostedEpisodeAfterItsPart", [] { return publishing("ep1.mp4"); }},
      {"PublishEpisodeNotPostedYet", [] { return publishing("ep2.mp4"); }},
      {"PublishPosterAfterTheSeries", [] { return publishing("poster.png"); }},
  };
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class JobResume : public ::testing::TestWithParam<Row> {};

TEST_P(JobResume, RedoesWhatReadAChangedInputOrRefusesNamingIt) {
  const Row& row = GetParam();
  if (row.skip) GTEST_SKIP() << row.skip;
  Scene scene = row.scene();
  const jobs::Job paused = run(scene.job, scene.pause_at);
  ASSERT_EQ(paused.state, jobs::JobState::Paused) << paused.error.value_or("");
  scene.change();
  scene.check(run(jobs::Job::load(jobs::Job::path(paused.dir, paused.id))));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, JobResume, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnelle::resume_test
