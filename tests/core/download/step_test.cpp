// The download step on the fake yt-dlp, with real media where the sound-only
// copy is made by the real ffmpeg: what is saved and recorded, what is only
// logged, and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/download/jobs.hpp"
#include "core/download/step.hpp"
#include "fakes/fake_ytdlp.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/pause_bound.hpp"
#include "support/temp_home.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::download {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

const Choices kVideoAndSound{Quality::P720, true, false, std::nullopt, true};

// A small media file made with ffmpeg: `args` go between the sources and the file.
fs::path media(const std::string& name, std::vector<std::string> args) {
  const fs::path path = testing::temp_dir("media") / name;
  std::vector<std::string> all{"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=64x48:rate=10:duration=0.5", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=0.5", "-shortest"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(path.string());
  EXPECT_TRUE(process::run({ffmpeg::find_tool("ffmpeg"), all, {}, {}}).success());
  return path;
}

std::string cut_off(const std::string& file) {
  return "yt-dlp finished, but " + file +
         " cannot be played: it was cut off, most likely because the disk is full. Free some space, then retry; "
         "the download starts again.";
}

// The info file of a film joined from a picture format and a sound format,
// as yt-dlp writes it: the chosen formats' codecs at the top level.
const std::string kJoinedInfo = R"({"format_id": "136+140", "vcodec": "avc1.4d401e", "acodec": "mp4a.40.2"})";

// The MP4 `whole` as a full disk cuts it off at the start of the first `box`
// in its track of `handler` ("vide", "soun").
std::string cut_in_track(const std::string& whole, std::string_view handler, std::string_view box) {
  const std::size_t at = testing::track_box(whole, handler, box);
  EXPECT_NE(at, std::string::npos) << handler << " " << box;
  return whole.substr(0, at);
}

struct Step {
  fakes::FakeYtdlp ytdlp;
  jobs::Job job;
  std::vector<std::string> notes;
  jobs::Report report = [this](const jobs::Job& j) { notes.push_back(j.note); };

  explicit Step(const Choices& choices = kVideoAndSound) {
    ytdlp::Info info;
    info.url = "https://example.com/v";
    info.title = "V";
    job = videos(testing::temp_dir("lib"), info, choices).at(0).build();
  }
  void run() {
    Parts parts(job);
    std::stop_source source;
    jobs::Ctx ctx{job, jobs::PauseSignal(source.get_token()), report};
    parts.part(0, ctx);
  }
  manifest::Film film() const { return manifest::Film::open(job.dir); }
  std::vector<std::string> recorded() const {
    std::vector<std::string> names;
    for (const auto& [name, record] : film().manifest.files) names.push_back(name);
    return names;
  }
  bool logged(const std::string& text) const {
    for (const auto& line : job.log_lines)
      if (line.text == text) return true;
    return false;
  }
};

TEST(PausableDownload, TheCheckOfWhatYtdlpKnowsEndsAtOnceOnAPause) {
  Step step;
  // A yt-dlp that says it was asked for its help, and then never answers.
  const fs::path dir = testing::temp_dir("slow-ytdlp");
  const fs::path asked = dir / "asked";
  fakes::write_program(dir, "yt-dlp", "[ \"$3\" = --help ] && { : > '" + asked.string() + "'; exec sleep 30; }\nexit 1");
  const fakes::ScopedEnv bin("VARNELLE_BIN_DIR", dir.string());

  std::stop_source pause;
  std::chrono::steady_clock::time_point paused_at;
  std::thread pauser([&] {
    testing::within(testing::hang_bound(), [&] { return fs::exists(asked); });
    paused_at = std::chrono::steady_clock::now();
    pause.request_stop();
  });
  Parts parts(step.job);
  jobs::Ctx ctx{step.job, jobs::PauseSignal(pause.get_token()), step.report};
  try {
    parts.part(0, ctx);
    ADD_FAILURE() << "the step ended by itself";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_paused()) << e.text();
  }
  const auto waited = std::chrono::steady_clock::now() - paused_at;
  pauser.join();
  EXPECT_TRUE(fs::exists(asked));
  EXPECT_LT(waited, testing::kPauseBound);
}

TEST(DownloadStep, SavesTheSoundBesideTheVideo) {
  struct Case {
    const char* name;
    fs::path video;
    const char* codec;  // ffmpeg's "-c:a", or none when no copy is made
  };
  const Case cases[] = {
      {"AAC is copied", media("aac.mp4", {"-c:a", "aac"}), "copy"},
      {"Opus is encoded", media("opus.mkv", {"-c:a", "libopus"}), "aac"},
      {"no sound, no copy", media("silent.mp4", {"-an"}), nullptr},
  };
  for (const auto& c : cases) {
    Step step;
    step.ytdlp.go("v", "copy " + c.video.string());
    step.run();
    const fs::path dir = step.job.dir;
    EXPECT_EQ(step.job.output, dir / "v.mp4") << c.name;
    const auto runs = step.ytdlp.ffmpeg_runs();
    if (!c.codec) {
      EXPECT_TRUE(runs.empty()) << c.name;
      EXPECT_TRUE(step.logged("The video has no sound, so no .m4a was saved.")) << c.name;
      EXPECT_EQ(step.recorded(), std::vector<std::string>{"v.mp4"}) << c.name;
      continue;
    }
    ASSERT_EQ(runs.size(), 1u) << c.name;
    const std::vector<std::string> expected{"-y", "-nostdin", "-v", "error", "-i", (dir / "v.mp4").string(), "-vn",
                                            "-sn", "-dn", "-c:a", c.codec, "-f", "mp4", (dir / "v.m4a.part").string()};
    EXPECT_EQ(runs[0], expected) << c.name;
    EXPECT_EQ(ffmpeg::probe(dir / "v.m4a").audio_codec, "aac") << c.name;
    EXPECT_EQ(step.recorded(), (std::vector<std::string>{"v.m4a", "v.mp4"})) << c.name;
    EXPECT_TRUE(step.logged("Saved v.mp4, v.m4a")) << c.name;
    EXPECT_EQ(step.notes, (std::vector<std::string>{"Waiting for the download before it", "Starting the download",
                                                     "1.0 of 5.2 MB \u00B7 about 12 seconds left",
                                                     "Saving the sound by itself"}))
        << c.name;

    // A rerun keeps the copy it finds and records it again.
    step.run();
    EXPECT_EQ(step.ytdlp.ffmpeg_runs().size(), 1u) << c.name;
    EXPECT_EQ(step.recorded(), (std::vector<std::string>{"v.m4a", "v.mp4"})) << c.name;
  }
}

TEST(DownloadStep, RecordsWhatItSavedInTheFilm) {
  Step step({Quality::P720, false, true, std::nullopt, true});
  step.ytdlp.go("v", "copy " + media("clip.mp4", {}).string());
  step.run();
  const manifest::Film film = step.film();
  EXPECT_EQ(film.manifest.source, "v.mp4");
  ASSERT_TRUE(film.manifest.facts);
  EXPECT_EQ(film.manifest.facts->width, 64u);
  // The English caption is kept under its short name; French is left alone.
  EXPECT_EQ(step.recorded(), (std::vector<std::string>{"v.en.srt", "v.mp4"}));
  EXPECT_TRUE(fs::exists(step.job.dir / "v.fr.srt"));
  for (const auto& [name, record] : film.manifest.files) {
    EXPECT_EQ(record.tool, Tool::Download);
    EXPECT_TRUE(json::same(record.settings, step.job.settings));
  }
  EXPECT_TRUE(step.logged("The video has no thumbnail to save."));
  EXPECT_TRUE(step.logged("[download] Destination: somewhere"));
  EXPECT_TRUE(step.logged("Saved v.mp4, v.en.srt"));

  // Sound only: the output is already the .m4a, and no copy is made.
  Step audio({Quality::Audio, true, true, std::nullopt, true});
  testing::write_text(audio.job.dir / "v.info.json", "{}");
  audio.ytdlp.go("v");
  audio.run();
  EXPECT_EQ(audio.job.output, audio.job.dir / "v.m4a");
  EXPECT_TRUE(audio.ytdlp.ffmpeg_runs().empty());
  ASSERT_TRUE(audio.film().manifest.facts);
  EXPECT_EQ(audio.film().manifest.facts->audio_codec, "aac");
  EXPECT_TRUE(audio.logged("Saved v.m4a, v.info.json, v.en.srt"));
}

// yt-dlp joins picture and sound with ffmpeg and trusts its status, which
// is 0 when a full disk cuts off the index an MP4 ends with. Where the index
// ends inside the sound track's part, the film may still read as media, but
// not as what the info file says yt-dlp joined (shapes as ffprobe 5.1 reads
// them).
TEST(DownloadStep, AFilmCutOffByAFullDiskFailsAndIsRemovedForTheRetry) {
  const std::string whole = testing::read_text(media("whole.mp4", {}));
  const std::string sound_first = testing::read_text(media("sound-first.mp4", {"-map", "1:a", "-map", "0:v"}));
  struct Case { const char* name; std::string film; std::string info; };
  const Case cases[] = {
      {"before its index (ffprobe refuses it)", testing::cut_off_mp4(whole, "moov", 0), ""},
      {"in its index (no stream)", testing::cut_off_mp4(whole, "moov", 8), ""},
      {"in its first track (a lone data stream)", testing::cut_off_mp4(whole, "mdia", 0), ""},
      {"picture only", cut_in_track(whole, "soun", "trak"), kJoinedInfo},
      {"picture and a data stream", cut_in_track(whole, "soun", "mdia"), kJoinedInfo},
      {"picture and a sound of no codec", cut_in_track(whole, "soun", "stbl"), kJoinedInfo},
      {"picture and a sound without a frame count", cut_in_track(whole, "soun", "stts"), kJoinedInfo},
      // The frame count stands, but no sample can be found.
      {"picture and a sound whose samples are lost", cut_in_track(whole, "soun", "stsc"), kJoinedInfo},
      {"sound and a picture whose samples are lost", cut_in_track(sound_first, "vide", "stsc"), kJoinedInfo},
  };
  for (const auto& c : cases) {
    Step step;
    const fs::path cut = testing::temp_dir("cut") / "cut.mp4";
    testing::write_text(cut, c.film);
    step.ytdlp.go("v", "copy " + cut.string(), c.info);
    EXPECT_EQ(error_text([&] { step.run(); }), cut_off("v.mp4")) << c.name;
    // yt-dlp would take a file left in place as downloaded.
    EXPECT_FALSE(fs::exists(step.job.dir / "v.mp4")) << c.name;
    EXPECT_FALSE(step.film().manifest.source) << c.name;
    EXPECT_TRUE(step.recorded().empty()) << c.name;
    EXPECT_TRUE(step.ytdlp.ffmpeg_runs().empty()) << c.name;  // no sound copy of it
  }
}

// What yt-dlp says it joined is what the film must hold; an info file that
// names no codec asks only for a picture or a sound.
TEST(DownloadStep, WhatAFilmMustHoldIsWhatItsInfoFileNames) {
  const std::string whole = testing::read_text(media("whole.mp4", {}));
  const fs::path sound_file = testing::temp_dir("media") / "sound.m4a";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "sine=duration=0.5", sound_file.string()}));
  const std::string sound = testing::read_text(sound_file);
  const Choices video{Quality::P720, false, false, std::nullopt, true};
  const Choices audio{Quality::Audio, false, false, std::nullopt, true};
  struct Case { const char* name; Choices choices; std::string info; std::string film; bool kept; };
  const Case cases[] = {
      {"both named, the film whole", video, kJoinedInfo, whole, true},
      // Only kept in the file when yt-dlp is told not to clean it.
      {"both named in the chosen formats, the sound lost", video,
       R"({"requested_formats": [{"vcodec": "avc1.4d401e", "acodec": "none"}, {"vcodec": "none", "acodec": "opus"}]})",
       cut_in_track(whole, "soun", "stsc"), false},
      {"a picture-only format", video, R"({"vcodec": "avc1.4d401e", "acodec": "none"})",
       cut_in_track(whole, "soun", "trak"), true},
      // A direct link to a file: yt-dlp knows no codec, and writes none.
      {"no codec named", video, R"({"format_id": "mp4", "ext": "mp4"})", cut_in_track(whole, "soun", "stsc"), true},
      {"no info file", video, "", cut_in_track(whole, "soun", "stsc"), true},
      // The sound is taken out of a format with both.
      {"sound only, whole", audio, kJoinedInfo, sound, true},
      {"sound only, its samples lost", audio, kJoinedInfo, cut_in_track(sound, "soun", "stsc"), false},
  };
  for (const auto& c : cases) {
    Step step(c.choices);
    const std::string output = c.choices.quality == Quality::Audio ? "v.m4a" : "v.mp4";
    const fs::path film = testing::temp_dir("film") / output;
    testing::write_text(film, c.film);
    step.ytdlp.go("v", "copy " + film.string(), c.info);
    EXPECT_EQ(error_text([&] { step.run(); }), c.kept ? "no error" : cut_off(output)) << c.name;
    EXPECT_EQ(fs::exists(step.job.dir / output), c.kept) << c.name;
    EXPECT_EQ(step.film().manifest.source == output, c.kept) << c.name;
  }
}

// Only a film that ffprobe judged is removed.
TEST(DownloadStep, AFilmFfprobeCannotLookAtIsKeptWithoutFacts) {
  for (const testing::BrokenProbe& how : testing::kBrokenProbes) {
    Step step({Quality::P720, false, false, std::nullopt, true});
    testing::put_broken_ffprobe(step.ytdlp.dir(), how);
    step.ytdlp.go("v", "", kJoinedInfo);
    step.run();
    const manifest::Film film = step.film();
    EXPECT_TRUE(fs::exists(step.job.dir / "v.mp4")) << how.name;
    EXPECT_EQ(film.manifest.source, "v.mp4") << how.name;
    EXPECT_FALSE(film.manifest.facts) << how.name;
    EXPECT_EQ(step.recorded(), (std::vector<std::string>{"v.info.json", "v.mp4"})) << how.name;
  }
}

TEST(DownloadStep, FailsWithWhatWentWrong) {
  struct Case {
    const char* how;
    std::string message;
  };
  const Case cases[] = {
      {"fail", "This video is private. Ask the uploader for a copy or for access, then retry."},
      {"webm", "yt-dlp finished, but v.mp4 is not in the film folder. Retry."},
  };
  for (const auto& c : cases) {
    Step step;
    step.ytdlp.go("v", c.how);
    EXPECT_EQ(error_text([&] { step.run(); }), c.message) << c.how;
    EXPECT_FALSE(step.film().manifest.source) << c.how;
    EXPECT_TRUE(step.recorded().empty()) << c.how;
  }

  // A saved job without the rights ticked fails before it waits for the slot.
  Step refused;
  refused.job.settings["rights"] = false;
  EXPECT_EQ(error_text([&] { refused.run(); }),
            "Tick \u201CI own this video or have permission to reuse it\u201D first. Nothing was downloaded.");
  EXPECT_TRUE(refused.notes.empty());
  EXPECT_FALSE(refused.ytdlp.started("v"));

  // Settings that do not read fail the job before its step.
  Step broken;
  broken.job.settings.erase("url");
  EXPECT_EQ(error_text([&] { Parts parts(broken.job); }).rfind("could not read JSON: missing field `url`", 0), 0u);
}

}  // namespace
}  // namespace varnelle::download
