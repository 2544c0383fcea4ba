// The render job's parts on real ffmpeg and tiny generated films: what each
// part writes, reuses and records, on a film folder of the test's own.
#include "core/combine/job.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/addons/addons.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "fakes/fake_program.hpp"
#include "support/addon.hpp"
#include "support/digest.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/other_volume.hpp"
#include "support/stale.hpp"
#include "support/temp_home.hpp"

namespace varnelle::combine {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using fakes::slurp;
using testing::error_text;

// A film folder: a small H.264/AAC film, its manifest and a Khmer voice of a
// tone as long as the film, with its cues beside it unless told otherwise.
struct FilmFolder {
  // Declared ahead of the other paths because members are initialised in this order and the rest
  // are built from it.
  fs::path dir;
  fs::path video, voice, out;

  explicit FilmFolder(double seconds = 2, bool cues = true, fs::path where = testing::temp_dir("Film"))
      : dir(std::move(where)), video(dir / "film.mp4"), voice(dir / "film.km.wav"), out(dir / "film.km.mp4") {
    // EXPECT and not ASSERT, since a failing ASSERT returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(testing::make_video(video, seconds));
    EXPECT_TRUE(testing::make_tone(voice, seconds));
    // The single cue ends at 0.5 s while the tone lasts the whole film, so with the usual 2 s the
    // voice runs 1.5 s over. Tests that count problems rely on this.
    if (cues) write_atomic(dir / "film.km.srt", "1\n00:00:00,000 --> 00:00:00,500\n[S1] សួស្តី\n\n");
    // An export is recorded in the manifest of its folder, so that has to be saved before a job
    // runs.
    manifest::Film film{dir, {}};
    film.manifest.title = "Film";
    film.manifest.stem = "film";
    film.manifest.source = "film.mp4";
    film.save();
  }
  Settings settings() const {
    Settings s;
    s.video = video;
    s.voice = voice;
    // Voice and music at their own level, the original 6 dB down and no ducking.
    s.mix = {{0, false}, {0, false}, {-6, false}, false};
    s.lufs = -16;
    s.out = out;
    return s;
  }
};

// A job run part by part on the test's thread.
struct Driven {
  jobs::Job job;
  // A stop source that has been triggered stays so. To resume, a test puts a new one here, and
  // part() takes its token afresh on each call.
  std::stop_source pause;
  std::vector<std::string> notes;
  std::function<void(const jobs::Job&)> on_report;
  // The lambda holds this object's address, so a Driven has to stay where it was made. Repeated
  // reports with the same note are folded into one, which leaves notes as the list of stages in
  // order.
  jobs::Report report = [this](const jobs::Job& j) {
    if (notes.empty() || notes.back() != j.note) notes.push_back(j.note);
    if (on_report) on_report(j);
  };

  // The function needs its namespace here, because inside the struct the plain name means the
  // member.
  explicit Driven(const Settings& settings) : job(combine::job(settings)) {}
  // As the part loop does: each part starts without a note or a fraction.
  void part(std::uint32_t index) {
    job.note.clear();
    job.part_fraction = 0;
    // A new Parts for each part, as after a restart: whatever the export needs from the
    // measurement has to come through the job and its work folder, not from memory.
    Parts parts(job);
    jobs::Ctx ctx{job, jobs::PauseSignal(pause.get_token()), report};
    parts.part(index, ctx);
  }
  // Needs at least one line in the log, so call it only after a part has written one.
  const std::string& last_line() const { return job.log_lines.back().text; }
  bool logged(const std::string& text) const {
    for (const auto& line : job.log_lines)
      if (line.text == text) return true;
    return false;
  }
};

// None of the named files exists, so the job has to be built from the settings alone, without
// opening any media.
TEST(CombineJob, IsOneJobPerExport) {
  const fs::path dir = testing::temp_dir("Film");
  Settings s;
  s.video = dir / "film.mp4";
  s.voice = dir / "film.km.wav";
  s.music = dir / "m.wav";
  s.subs = {Subs::Kind::Burn, dir / "film.km.srt"};
  s.out = dir / "film.km.mp4";
  const jobs::Job job = combine::job(s);
  // The id comes from the output path alone, so two requests for the same export share one job and
  // one work folder.
  EXPECT_EQ(job.id, "combine-" + testing::sha12((dir / "film.km.mp4").string()));
  EXPECT_EQ(job.dir, dir);
  EXPECT_EQ(job.tool, Tool::Combine);
  // Part 0 measures the mix and part 1 renders and records the export.
  EXPECT_EQ(job.parts_total, 2u);
  // Music and subtitles are listed only when the settings name them; here both do.
  EXPECT_EQ(job.inputs, (std::vector<fs::path>{s.video, s.voice, *s.music, dir / "film.km.srt"}));
  EXPECT_TRUE(json::same(job.settings, to_value(s)));

  // Saved work survives a repeated request and is wiped by a changed one.
  fs::create_directories(job.work_dir());
  // The content does not matter, as only the file's survival is checked.
  write_atomic(job.work_dir() / "measure.json", "{}");
  // An equal creation time shows that the earlier job is taken up again and not replaced.
  EXPECT_EQ(combine::job(s).created_at, job.created_at);
  EXPECT_TRUE(fs::exists(job.work_dir() / "measure.json"));
  Settings louder = s;
  louder.lufs = -14;
  // The target loudness is no part of the id, so the changed request meets the old work folder. It
  // has to be emptied, or an export at -14 would build on work done for -16.
  EXPECT_EQ(combine::job(louder).id, job.id);
  EXPECT_FALSE(fs::exists(job.work_dir() / "measure.json"));
}

TEST(CombineParts, RefuseWhatCannotBeRendered) {
  FilmFolder film;
  // Parts reads its settings back from the job's JSON, so removing a field there is how a damaged
  // job is imitated.
  jobs::Job job = combine::job(film.settings());
  job.settings.erase("video");
  EXPECT_EQ(error_text([&] { Parts p(job); }), "could not read JSON: missing field `video`");

  Settings sound_only = film.settings();
  sound_only.video = film.dir / "film.m4a";
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "sine=duration=1", (film.dir / "film.m4a").string()}));
  // The refusal comes from the constructor, before any part has begun.
  EXPECT_EQ(error_text([&] { Parts p(combine::job(sound_only)); }),
            "film.m4a has no picture. Choose the film's video file.");

  Settings no_voice = film.settings();
  no_voice.voice = film.dir / "none.wav";
  // Only the lead is looked for, because what follows is ffprobe's own message.
  EXPECT_NE(error_text([&] { Parts p(combine::job(no_voice)); }).find("ffprobe failed: "), std::string::npos);

  Settings split = film.settings();
  split.split_music = true;
  // The music's path is settled as soon as Parts exists, from the video's name and in its folder,
  // though no such file is there yet. Part 0 creates it.
  EXPECT_EQ(Parts(combine::job(split)).render().settings.music, film.dir / "film.music.wav");
}

TEST(CombineRender, MeasuresTheMixOnceAndRecordsTheExport) {
  FilmFolder film;
  Driven run(film.settings());
  const fs::path work = run.job.work_dir();
  run.part(0);
  EXPECT_EQ(run.notes, std::vector<std::string>{"Measuring the loudness of the mix"});
  // Only the start of the line is fixed, up to the minus sign, since the exact figure depends on
  // the ffmpeg in use.
  EXPECT_EQ(run.last_line().rfind("Mix measured at -", 0), 0u) << run.last_line();
  // The statistics are first written under the .part name. It has to be gone afterwards, because
  // measure.json by its final name is what a later run takes as a finished measurement.
  EXPECT_FALSE(fs::exists(work / "measure.json.part"));
  const Loudness measured = parse_loudness(read_bytes(work / "measure.json"));
  EXPECT_LT(measured.input_i, -5);

  // The same part again finds measure.json and has to say so without measuring a second time.
  run.part(0);
  EXPECT_EQ(run.last_line(), "Using the loudness measured earlier.");

  run.part(1);
  EXPECT_TRUE(fs::is_regular_file(film.out));
  EXPECT_FALSE(fs::exists(work / "export.part.mp4"));
  // The report stays in the work folder after the export, where a resumed job can find it.
  const Report report = json::read<Report>(read_bytes(work / "report.json"));
  EXPECT_EQ(report.cues, 1u);
  EXPECT_EQ(report.speakers, 1u);
  // The tone runs on for 1.5 s past the only cue.
  EXPECT_EQ(report.look, (std::vector<Look>{{0, "S1 runs 1.5 s into the next gap."}}));
  EXPECT_EQ(report.overruns, 1u);
  EXPECT_NEAR(report.length.diff_s, 0, 0.1);
  // The overrun is the one problem. A film and export of different length would add another.
  EXPECT_EQ(run.job.problems, 1u);
  EXPECT_EQ(run.job.output, film.out);
  // The line is built from the report's own figures, which ties the log to the report without
  // fixing values that vary between encoders.
  EXPECT_EQ(run.last_line(), fmt::format("Wrote film.km.mp4: {:.1f} LUFS, peak {:.1f} dBTP ({})",
                                         report.loudness.output_i, report.loudness.output_tp,
                                         report.loudness.normalization_type));
  EXPECT_EQ(run.notes.back(), "Checking for lines that run past their cue");

  const manifest::FileRecord record = manifest::Film::open(film.dir).manifest.files.at("film.km.mp4");
  EXPECT_EQ(record.tool, Tool::Combine);
  // The cues are among the inputs although the settings ask for no subtitles: the check for
  // overrunning lines reads them, so editing them makes the report out of date.
  std::vector<std::string> inputs;
  for (const auto& [name, _] : record.inputs) inputs.push_back(name);
  EXPECT_EQ(inputs, (std::vector<std::string>{"film.km.srt", "film.km.wav", "film.mp4"}));
  // The record keeps the settings and the report side by side, so both can be read from the
  // manifest once the work folder is gone.
  EXPECT_TRUE(json::same(record.settings["settings"], to_value(film.settings())));
  EXPECT_EQ(json::read<Report>(record.settings["report"].dump()), report);
}

TEST(CombineRender, FinishesAnExportWhoseReportIsWrittenAndRecordsItWhenTheRecordFailed) {
  // The false leaves out the cues beside the voice.
  FilmFolder film(2, false);
  Driven run(film.settings());
  run.part(0);
  run.part(1);
  // Without cues beside the voice the record holds only what is there.
  const auto record = manifest::Film::open(film.dir).manifest.files.at("film.km.mp4");
  EXPECT_EQ(record.inputs.size(), 2u);
  EXPECT_EQ(record.inputs.count("film.km.srt"), 0u);
  const Report report = json::read<Report>(read_bytes(run.job.work_dir() / "report.json"));
  EXPECT_FALSE(report.cues);
  EXPECT_TRUE(report.look.empty());
  // Without cues no overrun can be found, so only a wrong length can count as a problem.
  EXPECT_EQ(run.job.problems, report.length.matches ? 0u : 1u);

  // The record step failed before: a resume records and finishes, rendering nothing.
  manifest::Film::update(film.dir, [](manifest::Film& f) { f.manifest.files.erase("film.km.mp4"); });
  // The write time tells whether the next run touches the export: a second render would change it.
  const auto rendered_at = fs::last_write_time(film.out);
  // Cleared so that the resumed part has to set it again itself.
  run.job.output.reset();
  run.part(1);
  // The resume first logs that nothing is rendered and then the usual closing line, which puts
  // this one second from the end.
  EXPECT_EQ(run.job.log_lines[run.job.log_lines.size() - 2].text, "The export was already written.");
  EXPECT_EQ(run.last_line().rfind("Wrote film.km.mp4: ", 0), 0u);
  EXPECT_EQ(run.job.output, film.out);
  EXPECT_EQ(fs::last_write_time(film.out), rendered_at);
  // The restored entry has to match the first one, report included, which works because the report
  // is read back from report.json.
  EXPECT_TRUE(json::same(manifest::Film::open(film.dir).manifest.files.at("film.km.mp4").settings,
                         record.settings));

  // This is valid JSON without the loudness. A report that cannot be read stops the part with an
  // error; it is not taken as a sign to render again.
  write_atomic(run.job.work_dir() / "report.json", "{\"took_s\":1}");
  EXPECT_EQ(error_text([&] { run.part(1); }).rfind("could not read JSON: missing field `loudness`", 0), 0u);
}

// The inputs have to be hashed before ffmpeg starts. Hashed afterwards, the edited cues would be
// recorded as the ones used and the export would wrongly look up to date.
TEST(CombineRender, CuesEditedWhileTheExportRendersLeaveItOutOfDate) {
  FilmFolder film;
  Driven run(film.settings());
  run.part(0);
  // Once its inputs are hashed and the render runs, a cue's end is moved.
  run.on_report = [&](const jobs::Job& j) {
    // Reports with this note can come many times during a render. Each writes the same text, so
    // the result does not depend on how many there are.
    if (j.note == "Rendering the export")
      write_atomic(film.dir / "film.km.srt", "1\n00:00:00,000 --> 00:00:01,000\n[S1] សួស្តី\n\n");
  };
  run.part(1);
  // Film and voice are untouched, so only the cues may be named.
  EXPECT_EQ(testing::stale_inputs(film.dir, "film.km.mp4"), (std::vector<std::string>{"film.km.srt"}));
}

// Paused after the measurement, the voice is voiced again 28 dB louder at
// the same path: the resume measures the mix again instead of normalising the
// new voice with the old measurement, and records the voice as this run read it.
TEST(CombineRender, AResumeMeasuresAgainAVoiceChangedSinceItWasMeasured) {
  FilmFolder film(3);
  const auto voice_at = [&](const std::string& db) {
    // A failing ASSERT returns from this lambda only and the test would go on, but it is still
    // marked as failed.
    ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=3", "-af", "volume=" + db + "dB",
                                     "-ac", "1", "-ar", "48000", "-c:a", "pcm_s16le", film.voice.string()}));
  };
  voice_at("-30");
  Settings s = film.settings();
  s.mix.original.mute = true;  // the voice alone is measured
  jobs::Job job = combine::job(s);
  std::stop_source pause;
  {
    Parts parts(job);
    // The pause is asked for once one part is done, so the job stops between measuring and
    // exporting with measure.json in place.
    jobs::drive(parts, job, jobs::PauseSignal(pause.get_token()),
                [&](const jobs::Job& j) { if (j.parts_done == 1) pause.request_stop(); });
  }
  ASSERT_EQ(job.state, jobs::JobState::Paused);
  ASSERT_EQ(job.parts_done, 1u);
  const double quiet = parse_loudness(read_bytes(job.work_dir() / "measure.json")).input_i;

  // Path and settings stay the same and only the file's bytes differ, so the change can be noticed
  // only by looking at the voice itself.
  voice_at("-2");
  job = combine::job(s);
  // Part 0 counts as done and is not run again, so the new measurement has to happen inside the
  // export part.
  ASSERT_EQ(job.parts_done, 1u);  // the same request resumes
  {
    Parts parts(job);
    // Nothing else holds this stop source, so this run cannot be paused.
    jobs::drive(parts, job, jobs::PauseSignal(std::stop_source().get_token()), [](const jobs::Job&) {});
  }
  ASSERT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
  const auto logged = [&](const std::string& text) {
    return std::any_of(job.log_lines.begin(), job.log_lines.end(),
                       [&](const jobs::LogLine& l) { return l.text == text; });
  };
  EXPECT_TRUE(logged("film.km.wav has changed since the loudness was measured: measuring again"));
  // From -30 dB to -2 dB is a gain of 28 dB, and loudness in LUFS rises by the same amount.
  EXPECT_NEAR(parse_loudness(read_bytes(job.work_dir() / "measure.json")).input_i, quiet + 28, 1.5);
  const Report report = json::read<Report>(read_bytes(job.work_dir() / "report.json"));
  EXPECT_NEAR(report.loudness.output_i, s.lufs, 1.5);
  const manifest::FileRecord record = manifest::Film::open(film.dir).manifest.files.at("film.km.mp4");
  // The recorded hash has to be that of the louder voice. With the one from the first run the
  // finished export would at once count as out of date.
  EXPECT_EQ(record.inputs.at("film.km.wav"), manifest::hash_bytes(film.voice));
  EXPECT_EQ(testing::stale_inputs(film.dir, "film.km.mp4"), std::vector<std::string>{});
}

TEST(CombineRender, RefusesACopiedPictureAnMp4CannotHoldBeforeExporting) {
  FilmFolder film;
  const fs::path prores = film.dir / "film.mov";
  // The sound is copied unchanged, so the picture alone is the reason for the refusal.
  ASSERT_TRUE(testing::make_media({"-i", film.video.string(), "-c:v", "prores", "-c:a", "copy", prores.string()}));
  Settings s = film.settings();
  s.video = prores;
  Driven run(s);
  // Measuring uses only the sound and passes. The picture is checked at the start of part 1,
  // before ffmpeg writes anything.
  run.part(0);
  EXPECT_EQ(error_text([&] { run.part(1); }),
            "The picture is prores, which an .mp4 cannot hold as it is. Choose Re-encode under Picture.");
  EXPECT_FALSE(fs::exists(run.job.work_dir() / "export.part.mp4"));
  EXPECT_FALSE(fs::exists(film.out));
  s.picture = Picture::Reencode;
  // The output path is the same but the settings differ, so the earlier work is wiped and the mix
  // has to be measured again before the export.
  Driven reencoded(s);
  reencoded.part(0);
  reencoded.part(1);
  EXPECT_EQ(ffmpeg::probe(film.out).video_codec, "h264");
}

TEST(CombineSplit, SplitsTheMusicBesideTheVideoOnce) {
  testing::StubAddon addon;
  FilmFolder film;
  Settings s = film.settings();
  s.split_music = true;
  Driven run(s);
  run.part(0);
  const fs::path music = film.dir / "film.music.wav";
  EXPECT_TRUE(run.logged("Music split from the video's sound: film.music.wav"));
  // Splitting belongs to part 0 and comes before the measurement, because the music is one of the
  // sources to be measured.
  EXPECT_EQ(std::vector<std::string>(run.notes.begin(), run.notes.begin() + 3),
            (std::vector<std::string>{"Taking the sound out of the video", "Splitting music and effects from the speech",
                                      "Measuring the loudness of the mix"}));
  EXPECT_NEAR(ffmpeg::probe(music).duration_s, 2, 0.1);
  // The extracted sound and the splitter's folder are only steps on the way and have to be cleared
  // once the music is in place.
  EXPECT_FALSE(fs::exists(run.job.work_dir() / "separate"));
  EXPECT_FALSE(fs::exists(run.job.work_dir() / "original.wav"));

  // A music file already there is used as it is.
  fs::remove(run.job.work_dir() / "measure.json");
  fs::remove_all(addons::dir());
  run.part(0);
  EXPECT_EQ(run.last_line().rfind("Mix measured at ", 0), 0u);
  run.part(1);
  // The split music is recorded as an input like a file the user chose, so replacing it makes the
  // export out of date.
  EXPECT_EQ(manifest::Film::open(film.dir).manifest.files.at("film.km.mp4").inputs.count("film.music.wav"), 1u);
}

TEST(CombineSplit, CopiesTheMusicWhereItCannotBeMovedWithoutLeavingHalfAFile) {
  // Another file system: a rename there fails.
  const testing::OtherVolume volume("split");
  // Skipped and not failed where no second file system is at hand, since a rename within one would
  // not reach the copying.
  if (!volume.made()) GTEST_SKIP() << "no /dev/shm";
  const fs::path& shm = volume.dir;
  testing::StubAddon addon;
  FilmFolder film;
  Settings s = film.settings();
  testing::make_video(shm / "film.mp4", 2);
  // The music belongs beside the video, while the export stays in the film folder, so the finished
  // music has to cross from one file system to the other.
  s.video = shm / "film.mp4";
  s.split_music = true;
  Driven run(s);
  run.part(0);
  EXPECT_NEAR(ffmpeg::probe(shm / "film.music.wav").duration_s, 2, 0.1);
  // The copy goes under a temporary name first, and that name must not remain once the music is
  // complete.
  EXPECT_FALSE(fs::exists(shm / "film.music.tmp~"));
}

TEST(CombineSplit, RemovesCopiesOfTheMusicThatKilledSplitsLeftAndKeepsOnesAtWork) {
  testing::StubAddon addon;
  FilmFolder film;
  const fs::path music = film.dir / "film.music.wav";
  const fs::path gone = film.dir / "film.music.4242-1.tmp~";
  // Its name lacks the music part, so a clean-up that matched every .tmp~ file in the folder would
  // wrongly take it.
  const fs::path other = film.dir / "film.4242-2.tmp~";  // no copy of the music
  testing::write_file(gone, "half the music");
  testing::write_file(other, "another file's");
  // Kept alive to the end of the test, because a living owner is what sets its file apart from the
  // abandoned one.
  const ScratchFile copying(music, "tmp~");  // another split's, at work
  Settings s = film.settings();
  s.split_music = true;
  Driven run(s);
  run.part(0);
  EXPECT_NEAR(ffmpeg::probe(music).duration_s, 2, 0.1);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(copying.path));
}

TEST(CombineRender, SpeaksTheSpecifiedArgumentsToAnFfmpegWithStatsFiles) {
  FilmFolder film;
  const fs::path bin = testing::temp_dir("bin");
  // The fake ffmpeg appends each argument on a line of its own and closes each call with ----, so
  // the file shows both the arguments and the order of the calls.
  const fs::path calls = testing::temp_dir("calls") / "calls";
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  // Both passes get the same figures. The input ones have to turn up in the second pass's filter,
  // as -20.5 does in measured_I, and the output ones in the closing log line.
  const std::string stats = R"({"input_i":"-20.5","input_tp":"-3","input_lra":"4","input_thresh":"-31",)"
                            R"("output_i":"-16.1","output_tp":"-1.5","target_offset":"0.1","normalization_type":"linear"})";
  // A call with -h as its second argument is answered before the logging, so the question about
  // stats_file does not show in the record. The statistics go to relative names, which works only
  // if ffmpeg is started in the work folder. For the export the film itself is copied, so that the
  // probe afterwards finds a real file.
  fakes::write_program(bin, "ffmpeg",
                       "if [ \"$2\" = -h ]; then echo '   stats_file <string> set stats output file'; exit 0; fi\n"
                       "printf '%s\\n' \"$@\" >> " + calls.string() + "; echo ---- >> " + calls.string() + "\n"
                       "case \"$*\" in *stats_file=measure.json.part*) echo '" + stats + "' > measure.json.part;; esac\n"
                       "case \"$*\" in *stats_file=render-stats.json*) echo '" + stats + "' > render-stats.json; "
                       "cp " + film.video.string() + " export.part.mp4;; esac\n");
  Settings s = film.settings();
  s.tracks = Tracks::KhmerOnly;
  Driven run(s);
  run.part(0);
  run.part(1);
  const fs::path work = run.job.work_dir();
  const std::string graph = "[0:a:0]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,volume=-6dB[orig];"
                            "[1:a:0]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,volume=0dB,apad[voice];"
                            "[voice][orig]amix=inputs=2:normalize=0:duration=first[mix]";
  // Both passes begin alike. -progress pipe:1 sends the progress to standard output, and -nostdin
  // keeps ffmpeg from reading the terminal.
  const std::string lead = "-y\n-nostdin\n-hide_banner\n-v\nerror\n-progress\npipe:1\n-nostats\n-i\n" +
                           film.video.string() + "\n-i\n" + film.voice.string() + "\n-filter_complex\n";
  // Three calls are expected: the measurement, the export with the measured values, and a
  // silencedetect over the voice that finds where speech ends for the overrun check. The last one
  // runs at the info level because silencedetect reports through the log.
  EXPECT_EQ(slurp(calls),
            lead + graph + ";[mix]loudnorm=I=-16:TP=-1.5:LRA=20:print_format=json:stats_file=measure.json.part,"
                           "aresample=48000[out]\n-map\n[out]\n-t\n2.000\n-f\nnull\n" + (work / "measure").string() +
                "\n----\n" + lead + graph +
                ";[mix]loudnorm=I=-16:TP=-1.5:LRA=20:measured_I=-20.5:measured_TP=-3:measured_LRA=4:"
                "measured_thresh=-31:offset=0.1:linear=true:print_format=json:stats_file=render-stats.json,"
                "aresample=48000[out]\n-map\n0:v:0\n-c:v\ncopy\n-map\n[out]\n-c:a:0\naac\n-b:a:0\n192k\n"
                "-metadata:s:a:0\nlanguage=khm\n-metadata:s:a:0\ntitle=Khmer\n-disposition:a:0\ndefault\n-t\n2.000\n"
                "-movflags\n+faststart\n-f\nmp4\n" + (work / "export.part.mp4").string() + "\n----\n"
                "-nostdin\n-hide_banner\n-v\ninfo\n-i\n" + film.voice.string() +
                "\n-map\n0:a:0\n-af\nsilencedetect=n=-40dB:d=0.1\n-f\nnull\n-\n----\n");
  EXPECT_EQ(run.last_line(), "Wrote film.km.mp4: -16.1 LUFS, peak -1.5 dBTP (linear)");
}

TEST(PausableCombineRender, APauseInTheExportKillsFfmpegAndAResumeFinishes) {
  FilmFolder film(10);
  // A picture encoded anew at a size that takes ffmpeg a while.
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=10", "-f", "lavfi",
                                   "-i", "sine=duration=10", "-c:v", "mpeg4", "-shortest", film.video.string()}));
  Settings s = film.settings();
  s.picture = Picture::Reencode;
  Driven run(s);
  run.part(0);
  run.on_report = [&](const jobs::Job& j) {
    // A fraction above zero means that ffmpeg has already reported progress, so the pause meets a
    // running process and not one about to start.
    if (j.note == "Rendering the export" && j.part_fraction > 0) run.pause.request_stop();
  };
  // A pause leaves the part as an error with this text, so the code after the render is not
  // reached.
  EXPECT_EQ(error_text([&] { run.part(1); }), "paused");
  const fs::path work = run.job.work_dir();
  // The export's path lies in the work folder and is on ffmpeg's command line, so a process left
  // behind would be found by that name.
  EXPECT_FALSE(testing::any_process_naming(work.string())) << "an ffmpeg still works in " << work;
  EXPECT_FALSE(fs::exists(film.out));

  run.pause = std::stop_source();
  // The old callback would ask for a pause again as soon as the new render made progress.
  run.on_report = {};
  run.part(1);
  EXPECT_NEAR(ffmpeg::probe(film.out).duration_s, 10, 0.2);
}

}  // namespace
}  // namespace varnelle::combine
