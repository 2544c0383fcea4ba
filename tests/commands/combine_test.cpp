// The combine commands end to end: a film made with ffmpeg, a Khmer voice
// of a tone, the real job engine and part loop, and real ffmpeg throughout.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "commands/call.hpp"
#include "core/addons/addons.hpp"
#include "core/combine/graph.hpp"
#include "core/combine/job.hpp"
#include "core/combine/report.hpp"
#include "core/combine/start.hpp"
#include "core/library/manifest.hpp"
#include "fakes/fake_program.hpp"
#include "support/digest.hpp"
#include "support/error_text.hpp"
#include "support/media.hpp"
#include "support/render_settings.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::commands::combine_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_text;

// The test library's app, with waits on the progress reports of its jobs.
struct Studio : testing::LibraryApp {
  json::Value wait(const std::string& id, const std::function<bool(const json::Value&)>& match) {
    json::Value found;
    fake.shell.wait_for([&](const testing::FakeShell::Event& e) {
      // The name is checked before the payload is parsed, so match only ever sees progress
      // reports.
      if (e.name != "job://progress") return false;
      json::Value job = json::parse(e.payload);
      if (job["id"] != id || !match(job)) return false;
      found = std::move(job);
      return true;
    }, testing::hang_bound());
    EXPECT_TRUE(found.is_object()) << "no such report of " << id;
    return found;
  }
  json::Value wait_state(const std::string& id, const std::string& state) {
    return wait(id, [&](const json::Value& j) { return j["state"] == state; });
  }
  // Waits until the running list holds nothing under this id. A "done", "failed" or "paused"
  // report does not by itself show that the job has left that list, so tests call this before they
  // end or look at files the job may still be writing.
  void settle(const std::string& id) {
    testing::within(testing::hang_bound(), [&] { return fake.running.with_id(id).empty(); });
  }
};

// A film folder in the library: a film with H.264 picture and AAC sound, its
// manifest, and a Khmer voice with two cues beside it.
struct Film {
  // dir must stay declared above the other paths: members are initialised in the order of their
  // declaration, and the others are built from dir.
  fs::path dir;
  fs::path video, voice, cues, out;
  explicit Film(const fs::path& library, double seconds = 2)
      : dir(library / "Film"), video(dir / "film.mp4"), voice(dir / "film.km.wav"), cues(dir / "film.km.srt"),
        out(dir / "film.km.mp4") {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and gtest does not allow
    // that in a constructor.
    EXPECT_TRUE(testing::make_video(video, seconds));
    EXPECT_TRUE(testing::make_tone(voice, seconds));
    // Two cues of one second each, which fill the default film of two seconds. The [S1] and [S2]
    // labels name the speakers; the render test expects them counted in the report and gone from
    // the subtitles.
    write_atomic(cues, "1\n00:00:00,000 --> 00:00:01,000\n[S1] សួស្តី\n\n2\n00:00:01,000 --> 00:00:02,000\n[S2] លា\n\n");
    manifest::Film film{dir, {}};
    film.manifest.title = "Film";
    film.manifest.stem = "film";
    film.manifest.source = "film.mp4";
    film.save();
    // S1 and S2 are both cast to km-A on purpose: that shared voice is the one problem the render
    // test expects to be reported.
    film.record("film.km.wav", Tool::Voice, json::parse(R"({"cast":{"S1":{"voice":"km-A"},"S2":{"voice":"km-A"}}})"),
                {});
  }
  // Builds the whole argument object of start_combine, with the render settings under "settings".
  // The keys in extra are put in last and win over the defaults, so {"lufs", -14} replaces the
  // usual loudness. Tests that call check_start directly take the inner object out again with
  // ["settings"].
  json::Value settings(json::Value extra = json::Value::object()) const {
    json::Value s = testing::render_settings(video, voice, out);
    s["subs"] = {{"track", cues.string()}};
    s.update(extra);
    return {{"settings", s}};
  }
};

// ffprobe's streams of a file, with their tags and dispositions.
json::Value streams_of(const fs::path& file) {
  // ffprobe lists streams in their order in the file, which is why the tests can pick them out by
  // position.
  const process::Output out = process::run({ffmpeg::find_tool("ffprobe"),
                                            {"-v", "error", "-print_format", "json", "-show_streams", file.string()},
                                            {},
                                            {}});
  return json::parse(out.out)["streams"];
}

// The integrated loudness of one audio stream, as ffmpeg's EBU R128 meter reads it.
double integrated_lufs(const fs::path& file, int stream) {
  // The stream number counts audio streams alone, because of the 0:a:N map: 0 is the dub even
  // where the picture comes before it. The null output throws the sound away; the meter's readings
  // come on stderr.
  const process::Output out = process::run(
      {ffmpeg::find_tool("ffmpeg"),
       {"-nostdin", "-hide_banner", "-i", file.string(), "-map", fmt::format("0:a:{}", stream), "-af", "ebur128",
        "-f", "null", "-"},
       {},
       {}});
  // The meter also logs running "I:" values while it works, so the search starts from the last
  // "Integrated loudness:" heading and takes the first "I:" after it. Skipping those two
  // characters leaves the number, and stod passes over the blanks before it and stops at the unit.
  const auto summary = out.err.rfind("Integrated loudness:");
  const auto at = out.err.find("I:", summary);
  return std::stod(out.err.substr(at + 2));
}

// Follows one export from the answer of the start command to the finished file, then checks what
// the job left in its work folder and what it recorded in film.json. The other tests here look at
// single rules and do not repeat these checks.
TEST(JobsCombine, RendersAFilmToItsDubbedExport) {
  Studio studio;
  Film film(studio.dir);
  const json::Value started = studio.ok("start_combine", film.settings());
  const std::string id = started["id"];
  // rfind with position 0 can match only at the very start, so this asks whether the id begins
  // with "combine-".
  EXPECT_EQ(id.rfind("combine-", 0), 0u);
  EXPECT_EQ(started["parts_total"], 2);
  // The settings name three files: the video, the voice and the subtitle track. No music is
  // chosen.
  EXPECT_EQ(started["inputs"].size(), 3u);

  json::Value done = studio.wait_state(id, "done");
  EXPECT_EQ(done["output"], film.out.string());
  EXPECT_EQ(done["note"], "Finished");
  // Both speakers share one voice; the tone runs through both cues.
  EXPECT_EQ(done["problems"], 1);

  json::Value streams = streams_of(film.out);
  // This one is an ASSERT because the lines below index streams 0 to 3.
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], 64);  // the copied picture
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  EXPECT_EQ(streams[1]["tags"]["language"], "khm");
  EXPECT_EQ(streams[1]["disposition"]["default"], 1);
  EXPECT_EQ(streams[2]["codec_name"], "aac");
  EXPECT_EQ(streams[2]["disposition"]["default"], 0);
  EXPECT_EQ(streams[3]["codec_name"], "mov_text");
  EXPECT_EQ(streams[3]["tags"]["language"], "khm");
  EXPECT_NEAR(integrated_lufs(film.out, 0), -16, 1);
  // Track titles sit in each track's "name" box, which Debian's ffprobe does not show.
  const std::string bytes = read_bytes(film.out);
  // An MP4 box starts with its own size in four bytes, and that size counts the size field and the
  // four-letter type. "Khmer" gives 4 + 4 + 5 = 13, or 0x0d, and "Original" gives 4 + 4 + 8 = 16,
  // or 0x10. The explicit lengths keep std::string from ending at the leading NULs.
  EXPECT_NE(bytes.find(std::string("\0\0\0\x0d" "nameKhmer", 13)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("\0\0\0\x10" "nameOriginal", 16)), std::string::npos);

  const fs::path work = film.dir / ".work" / id;
  const combine::Report report = json::read<combine::Report>(read_bytes(work / "report.json"));
  EXPECT_EQ(report.cues, 2u);
  EXPECT_EQ(report.speakers, 2u);
  // S2 first speaks in the second cue, so the remark is placed at 1000 ms, where that cue starts.
  EXPECT_EQ(report.look, (std::vector<combine::Look>{{1000, "First line from S2, who shares a voice with S1."}}));
  EXPECT_EQ(report.overruns, 0u);
  EXPECT_NEAR(report.loudness.output_i, -16, 1);
  // The job's own copy of the subtitles keeps the numbers and times of the cues and drops the
  // speaker labels.
  EXPECT_EQ(read_bytes(work / "subs.srt"), "1\n00:00:00,000 --> 00:00:01,000\nសួស្តី\n\n2\n00:00:01,000 --> 00:00:02,000\nលា\n\n");

  // The record: {report, settings}, each sorted, and the inputs in the folder.
  const std::string manifest = read_bytes(film.dir / "film.json");
  json::Value record = json::parse(manifest)["files"]["film.km.mp4"];
  EXPECT_EQ(record["tool"], "combine");
  EXPECT_EQ(record["inputs"].size(), 3u);
  // The order of keys is checked in the raw text, since looking a key up in the parsed record
  // would not show it. A missing report gives npos, which is less than nothing and fails the
  // comparison. Missing settings would let the comparison pass, so they need the npos check of
  // their own.
  const auto settings_at = manifest.find("\"settings\": {\n          \"lufs\"");
  EXPECT_LT(manifest.find("\"report\": {\n          \"cues\": 2,"), settings_at);
  EXPECT_NE(settings_at, std::string::npos) << manifest;
  // The record's settings hold both the report and the render settings, hence "settings" twice in
  // the path.
  EXPECT_EQ(record["settings"]["settings"]["subs"]["track"], film.cues.string());
}

TEST(JobsCombine, AStartWhileRunningAnswersTheRunningJobUntouched) {
  Studio studio;
  Film film(studio.dir);
  // An add-on that never finishes separating holds the job in its first part.
  fs::remove_all(addons::dir());
  fs::create_directories(addons::python().parent_path());
  // The mark and a program in python's place are enough to get split_music past the add-on check,
  // which refuses it when the add-on's folder is gone. The program then only sleeps, for 60
  // seconds.
  std::ofstream(addons::mark()) << "";
  fakes::write_program(addons::python().parent_path(), "python", "sleep 60");
  const std::string id = studio.ok("start_combine", film.settings({{"split_music", true}}))["id"];
  // The second start must meet a job that is truly at work, so the test waits until the job says
  // it is splitting the sound.
  studio.wait(id, [](const json::Value& j) { return j["note"] == "Splitting music and effects from the speech"; });

  // Asks for another loudness, -14. The answer must be the first job under the same id, still with
  // its own -16.
  json::Value again = studio.ok("start_combine", film.settings({{"lufs", -14}}));
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["state"], "running");
  EXPECT_EQ(again["settings"]["lufs"], -16.0);
  EXPECT_TRUE(fs::exists(film.dir / ".work" / id / "original.wav"));  // nothing was wiped

  // The pause has to end the sleeping program early. Settling afterwards makes sure the job has
  // left the running list before the studio is destroyed.
  EXPECT_TRUE(studio.fake.running.pause({film.dir, id}));
  studio.wait_state(id, "paused");
  studio.settle(id);
}

TEST(JobsCombine, StartChecksItsRulesInOrder) {
  Studio studio;
  Film film(studio.dir);
  const fs::path gone = film.dir / "gone.wav";
  // Without the add-on's folder split_music is refused, so the cases below can use it as the last
  // rule to break.
  fs::remove_all(addons::dir());
  struct Case { const char* name; json::Value extra; std::string error; };
  const std::string addon = "Install the offline add-on in Settings first, to split the music from the video's sound.";
  // Cases marked with several faults expect the message of the earliest rule. The first one, for
  // example, lacks its video, its voice and the add-on, and only the video is named.
  const Case cases[] = {
      {"the video first", {{"video", (film.dir / "gone.mp4").string()}, {"voice", gone.string()}, {"split_music", true}},
       (film.dir / "gone.mp4").string() + " is not there any more. Choose it again."},
      {"a folder is no video", {{"video", film.dir.string()}}, film.dir.string() + " is not there any more. Choose it again."},
      {"then the voice", {{"voice", gone.string()}, {"music", gone.string()}},
       gone.string() + " is not there any more. Choose it again."},
      {"then the music", {{"music", gone.string()}, {"split_music", true}},
       gone.string() + " is not there any more. Choose it again."},
      {"then the add-on", {{"split_music", true}}, addon},
  };
  // Each case goes through the command and straight into check_start, so both must refuse with the
  // same words.
  for (const auto& c : cases) {
    EXPECT_EQ(studio.error("start_combine", film.settings(c.extra)), c.error) << c.name;
    EXPECT_EQ(error_text([&] {
                combine::check_start(json::read<combine::Settings>(film.settings(c.extra)["settings"].dump()));
              }),
              c.error)
        << c.name;
  }
  EXPECT_FALSE(fs::exists(film.dir / ".work")) << "a refused start writes nothing";

  // A music file already beside the video needs no add-on; a chosen one is never split.
  write_atomic(film.dir / "film.music.wav", "");
  // An empty film.music.wav is enough here: the check passes although the add-on is still gone and
  // no sound could be read from the file.
  EXPECT_EQ(error_text([&] { combine::check_start(json::read<combine::Settings>(film.settings({{"split_music", true}})["settings"].dump())); }),
            "no error");
  EXPECT_EQ(error_text([&] {
              combine::check_start(json::read<combine::Settings>(
                  film.settings({{"split_music", true}, {"music", film.voice.string()}})["settings"].dump()));
            }),
            "no error");

  // A missing subtitle file is the job's to find.
  const json::Value later = studio.ok("start_combine", film.settings({{"subs", {{"burn", gone.string()}}}}));
  const std::string later_id = later["id"];
  json::Value failed = studio.wait_state(later_id, "failed");
  EXPECT_EQ(failed["error"], "No such file or directory (os error 2)");
  studio.settle(later_id);

  // The arguments are read before the files are looked at. /a would be refused as a video, but the
  // missing voice field is reported first.
  EXPECT_EQ(studio.error("start_combine", {{"settings", {{"video", "/a"}}}}),
            "invalid args `settings` for command `start_combine`: missing field `voice`");
}

TEST(JobsCombine, RefusesASampleOutsideTheFilm) {
  Studio studio;
  Film film(studio.dir);
  // The length is probed instead of taken as 2, because encoding may leave the film slightly
  // longer or shorter and the message quotes the exact figure.
  const double length = ffmpeg::probe(film.video).duration_s;
  const std::string refused = fmt::format(
      "The sample must start inside the film: at 0 s or later, and before its end at {} s.", combine::number(length));
  // A sample may start from 0 up to, but not at, the end of the film, so the length itself is
  // refused too. 1e300 is a finite number that no 64-bit integer can hold.
  for (const double from : {-1.0, length, length + 3, 1e300}) {
    EXPECT_EQ(studio.error("start_combine", film.settings({{"sample_from", from}})), refused) << from;
    // A job saved with such a sample fails as it is read back, before any part runs.
    const auto settings = json::read<combine::Settings>(film.settings({{"sample_from", from}})["settings"].dump());
    // Only the settings are filled in, because building Parts from the job has to throw on them.
    jobs::Job saved;
    saved.settings = combine::to_value(settings);
    EXPECT_EQ(error_text([&] { [[maybe_unused]] const combine::Parts parts(saved); }), refused) << from;
  }
  EXPECT_FALSE(fs::exists(film.dir / ".work")) << "a refused start writes nothing";
  EXPECT_EQ(error_text([&] {
              combine::check_start(json::read<combine::Settings>(film.settings({{"sample_from", 0.5}})["settings"].dump()));
            }),
            "no error");
}

// An earlier export imported again: the film's copy must not take the name
// that its own export or sample is written to.
TEST(JobsCombine, AnImportedExportIsNeverRenderedOver) {
  // file is the name of the imported film, and ending is what the export or sample adds to the
  // film's stem.
  struct Case { const char* file; bool sample; const char* ending; };
  const Case cases[] = {
      {"Harbour Talk.km.mp4", false, ".km.mp4"},
      {"Harbour Talk.km.sample.mp4", true, ".km.sample.mp4"},
  };
  for (const auto& c : cases) {
    Studio studio;
    const fs::path original = testing::temp_dir("media") / c.file;
    ASSERT_TRUE(testing::make_video(original, 2));
    const json::Value made = studio.ok("create_film", {{"path", original.string()}});
    // The folder, source name and stem are taken from the answer, since the import may choose
    // names that differ from the original file's.
    const fs::path dir = made["dir"].get<std::string>();
    const fs::path source = dir / made["source"].get<std::string>();
    // This is where the names could meet. With the stem "Harbour Talk" and a copy still called
    // "Harbour Talk.km.mp4", out would be the source itself, and the render would replace the film
    // it reads.
    const fs::path out = dir / (made["stem"].get<std::string>() + c.ending);
    const fs::path voice = dir / (made["stem"].get<std::string>() + ".km.wav");
    ASSERT_TRUE(testing::make_tone(voice, 2));
    const std::string before = testing::sha12(read_bytes(source));

    json::Value settings = testing::render_settings(source, voice, out);
    if (c.sample) settings["sample_from"] = 0;
    const std::string id = studio.ok("start_combine", {{"settings", settings}})["id"];
    studio.wait_state(id, "done");
    studio.settle(id);

    EXPECT_EQ(testing::sha12(read_bytes(source)), before) << c.file;
    // The source still has its picture and one sound. The new file has three streams, the picture,
    // the dub and the original sound, as no subtitles were asked for.
    EXPECT_EQ(streams_of(source).size(), 2u) << c.file;
    EXPECT_EQ(streams_of(out).size(), 3u) << c.file;
    const manifest::Film film = manifest::Film::open(dir);
    // Both names must have an entry of their own: at throws if one is absent, and a shared name
    // could not carry both tools.
    EXPECT_EQ(film.manifest.files.at(*film.manifest.source).tool, Tool::Imported) << c.file;
    EXPECT_EQ(film.manifest.files.at(out.filename().string()).tool, Tool::Combine) << c.file;
  }
}

TEST(CombineCommands, TellWhatTheChosenFilesHold) {
  Studio studio;
  Film film(studio.dir);
  // The raw answer is compared as text, which also fixes the order of the keys and shows that a
  // file not chosen is a null, not a missing key.
  const Answer none = testing::call(studio.fake.app, "combine_inputs", {{"paths", json::Value::object()}});
  EXPECT_EQ(none.json, R"({"video":null,"voice":null,"music":null,"subs":null,"can_burn":true})");

  // Four cues but two speakers: S3 speaks twice, S1 once, and the last cue has no label and counts
  // for no speaker.
  write_atomic(film.dir / "speakers.srt",
               "1\n00:00:00,000 --> 00:00:01,000\n[S3] a\n\n2\n00:00:01,000 --> 00:00:02,000\n[S1] b\n\n"
               "3\n00:00:02,000 --> 00:00:03,000\n[S3] c\n\n4\n00:00:03,000 --> 00:00:04,000\nd\n\n");
  write_atomic(film.dir / "notes.txt", "no cues here");
  json::Value chosen = studio.ok(
      "combine_inputs", {{"paths",
                          {{"video", film.video.string()},
                           {"voice", film.voice.string()},
                           {"music", (film.dir / "gone.wav").string()},
                           {"subs", (film.dir / "speakers.srt").string()}}}});
  EXPECT_EQ(chosen["video"]["video_codec"], "h264");
  EXPECT_EQ(chosen["voice"]["audio_sample_rate"], 48000);
  EXPECT_TRUE(chosen["music"].is_null());
  EXPECT_EQ(json::compact(chosen["subs"]), R"({"cues":4,"speakers":2})");

  // The paths may also come as an array, in the order video, voice, music, subtitles. The same
  // text file is then null as a voice, but as subtitles it gives zero cues; only a subtitle file
  // that is not there gives null.
  json::Value arrays = studio.ok(
      "combine_inputs", {{"paths", {nullptr, (film.dir / "notes.txt").string(), nullptr, (film.dir / "notes.txt").string()}}});
  EXPECT_TRUE(arrays["voice"].is_null()) << "text is no media";
  EXPECT_EQ(json::compact(arrays["subs"]), R"({"cues":0,"speakers":0})");
  EXPECT_TRUE(studio.ok("combine_inputs", {{"paths", {{"subs", (film.dir / "gone.srt").string()}}}})["subs"].is_null());
}

TEST(CombineCommands, RefuseSizesBeforeAnyWork) {
  Studio studio;
  Film film(studio.dir);
  // A missing video would be reported by the work; the sizes are refused first.
  const std::string gone = (film.dir / "gone.mp4").string();
  const auto frame_args = [&](const std::string& video, int width, int height) {
    return json::Value{{"video", video}, {"atMs", 500}, {"width", width}, {"height", height}};
  };
  // One side at a time is just outside the limits of 16 and 4096, while the other is fine.
  for (const auto& [width, height] : {std::pair{4097, 100}, {100, 4097}, {15, 100}, {100, 15}})
    EXPECT_EQ(studio.error("combine_frame", frame_args(gone, width, height)), "That picture size is not supported.")
        << width << "x" << height;
  // 4096 by 16 sits on both limits at once and must be drawn. The answer is a JPEG, which begins
  // with the bytes FF D8.
  const Answer widest = testing::call(studio.fake.app, "combine_frame", frame_args(film.video.string(), 4096, 16));
  ASSERT_TRUE(widest.ok) << widest.json;
  ASSERT_TRUE(widest.bytes);
  EXPECT_EQ(std::string(widest.bytes->begin(), widest.bytes->begin() + 2), "\xFF\xD8");

  // An empty title is the work's to refuse: its message shows the bounds let the call through.
  const auto episode_args = [&](int every_s) {
    return json::Value{{"video", gone}, {"everyS", every_s}, {"title", " "}};
  };
  // One second outside either end of the range, 60 to 21600 seconds. The lengths on the limits
  // come next and must get as far as the title's message.
  for (int every_s : {59, 21601})
    EXPECT_EQ(studio.error("combine_episodes", episode_args(every_s)), "An episode is between 1 minute and 6 hours long.")
        << every_s;
  for (int every_s : {60, 21600})
    EXPECT_EQ(studio.error("combine_episodes", episode_args(every_s)), "The film needs a title to name its episodes.")
        << every_s;
  // A bare file name has no parent folder to put the episodes in. The length and title are valid,
  // so nothing else can be the cause.
  EXPECT_EQ(studio.error("combine_episodes", {{"video", "film.mp4"}, {"everyS", 60}, {"title", "Film"}}),
            "That film is not in a folder.");
  EXPECT_FALSE(fs::exists(film.dir / "episodes"));
}

TEST(CombineCommands, GiveAFilmsLevelsMomentsCoversAndEpisodes) {
  Studio studio;
  const fs::path dir = studio.dir / "Tall";
  const fs::path video = dir / "tall.mp4";
  ASSERT_TRUE(testing::make_clip(video, 90, 160, 3));

  const json::Value levels = studio.ok("combine_levels", {{"path", video.string()}});
  // One level for every 100 ms makes about 30 for a film of 3 seconds.
  EXPECT_EQ(levels["step_ms"], 100);
  EXPECT_NEAR(levels["db"].size(), 30u, 1) << "the sound's encoder may add a window";

  const json::Value moments = studio.ok("combine_moments", {{"video", video.string()}});
  ASSERT_TRUE(moments.is_array());
  EXPECT_GE(moments.size(), 1u);
  EXPECT_LE(moments.size(), 12u);
  EXPECT_EQ(moments[0].size(), 2u);
  EXPECT_GT(moments[0]["score"].get<double>(), 0);

  // A narrow picture over its fill: the defaults are no enhancement and the middle.
  const auto cover = [&](json::Value extra) {
    // At a height of 180 the 90 by 160 picture is only about 101 wide, so a frame 320 wide leaves
    // room to move it sideways. That is what makes place visible in the result.
    json::Value args{{"video", video.string()}, {"atMs", 1000}, {"width", 320}, {"height", 180}};
    args.update(extra);
    const Answer a = testing::call(studio.fake.app, "combine_frame", args);
    EXPECT_TRUE(a.ok && a.bytes) << a.json;
    // An ASSERT can not be used in a lambda that returns a value, so a failed call gives empty
    // bytes here and the size check on plain stops the test.
    return a.bytes.value_or(Bytes{});
  };
  const Bytes plain = cover(json::Value::object());
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0], 0xFF);
  EXPECT_EQ(plain[1], 0xD8);
  // Null, a missing key and the default written out must give the same picture to the byte, which
  // also needs the same frame to encode the same way twice.
  EXPECT_EQ(cover({{"enhance", nullptr}, {"place", nullptr}}), plain);
  EXPECT_EQ(cover({{"enhance", false}, {"place", 0.5}}), plain);
  // Without this, the equalities above would hold even if place were ignored.
  EXPECT_NE(cover({{"place", 0}}), plain);

  json::Value jpeg = json::Value::array();
  for (std::uint8_t byte : plain) jpeg.push_back(byte);
  EXPECT_EQ(studio.ok("combine_save_cover", {{"dir", dir.string()}, {"name", "tall.thumbnail.jpg"}, {"jpeg", jpeg}}),
            (dir / "tall.thumbnail.jpg").string());
  EXPECT_EQ(read_bytes(dir / "tall.thumbnail.jpg"), std::string(plain.begin(), plain.end()));
  // A NUL would cut the name short onto film.json.
  EXPECT_EQ(studio.error("combine_save_cover",
                         {{"dir", dir.string()}, {"name", std::string("film.json\0.jpg", 14)}, {"jpeg", jpeg}}),
            "That picture can not be saved here.");
  EXPECT_FALSE(fs::exists(dir / "film.json"));

  // A film of 3 seconds is shorter than one episode of 60, so it gives a single file. The colon in
  // the title is left out of the file name.
  EXPECT_EQ(studio.ok("combine_episodes", {{"video", video.string()}, {"everyS", 60}, {"title", "Tall: Tale"}}),
            json::Value::array({(dir / "episodes" / "Tall Tale ep-01.mp4").string()}));
}

}  // namespace
}  // namespace varnelle::commands::combine_test
