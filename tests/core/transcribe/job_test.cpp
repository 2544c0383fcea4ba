/*
 * Tests a transcription job from its stored settings to the files it leaves. Part 0 takes the
 * sound out of the film, part 1 gets the engine's reply and keeps it on the job's shelf, and part
 * 2 builds the subtitle and speakers files from that reply. Built runs single parts, while
 * jobs::drive runs them in order until a pause. The test engine replays a file, so a test can take
 * that file away to prove that a kept reply was used. The resume and rebuild tests change the film
 * or the request between runs.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/transcribe/job.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/scribe_replies.hpp"
#include "support/digest.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/stale.hpp"
#include "support/temp_home.hpp"

namespace varnelle::transcribe {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;

using testing::error_text;

Settings read_settings(const std::string& text) { return json::read<Settings>(text); }

TEST(TranscribeSettings, ReadsObjectsAndArraysAndRefusesTheRest) {
  // Language, speakers and strip_music may be left out, and the unknown key "extra" is ignored.
  const Settings s = read_settings(
      R"({"engine":{"fixture":"/r.json"},"rules":{"max_chars":42,"max_ms":7000},"out":{"stem":"/m/Film/film"},"extra":1})");
  EXPECT_EQ(s.engine, engines::EngineChoice::fixture("/r.json"));
  EXPECT_FALSE(s.language);
  EXPECT_FALSE(s.speakers);
  EXPECT_FALSE(s.strip_music);
  EXPECT_EQ(s.rules, (cues::CueRules{42, 7000}));
  EXPECT_EQ(s.out, (Out{Out::Kind::Stem, "/m/Film/film"}));
  // The array form goes by position: engine, language, speakers, strip_music, rules, out.
  EXPECT_EQ(read_settings(R"(["gemini","zh",3,true,{"max_chars":10,"max_ms":1000},{"file":"/x/my.srt"}])"),
            (Settings{engines::EngineChoice::gemini(), "zh", 3, true, {10, 1000}, {Out::Kind::File, "/x/my.srt"}}));

  // What the job stores reads back as it was.
  const Settings again{engines::EngineChoice::whisperx(), "km", 2, true, {80, 6500}, {Out::Kind::File, "/a b/\"q\".srt"}};
  // The value goes through the same reader as stored text. The space and quotes in the path check
  // that it comes back unaltered.
  json::Value stored;
  to_json(stored, again);
  json::Document doc{std::move(stored)};
  EXPECT_EQ(doc.reader().as<Settings>(), again);

  struct Case { std::string text; std::string error; };
  // Each row spoils one thing in otherwise good settings. An array must have all six places, even
  // where they are null, and "out" must be an object with exactly one key, either stem or file.
  const Case cases[] = {
      {R"({"rules":{"max_chars":1,"max_ms":1},"out":{"stem":"/a"}})", "missing field `engine`"},
      {R"({"engine":"scribe","out":{"stem":"/a"}})", "missing field `rules`"},
      {R"({"engine":"scribe","rules":{"max_chars":1,"max_ms":1}})", "missing field `out`"},
      {R"({"engine":"scribe","engine":"gemini","rules":{"max_chars":1,"max_ms":1},"out":{"stem":"/a"}})",
       "duplicate field `engine`"},
      {R"({"engine":"scribe","language":5,"rules":{"max_chars":1,"max_ms":1},"out":{"stem":"/a"}})", "invalid type"},
      {R"(["scribe",null,null,false,{"max_chars":1,"max_ms":1}])", "invalid length 5"},
      {R"({"engine":"scribe","rules":{"max_chars":1,"max_ms":1},"out":"/a"})", "invalid type"},
      {R"({"engine":"scribe","rules":{"max_chars":1,"max_ms":1},"out":{"stem":"/a","file":"/b"}})", "single key"},
      {R"({"engine":"scribe","rules":{"max_chars":1,"max_ms":1},"out":{"dir":"/a"}})", "unknown variant `dir`"},
  };
  for (const auto& c : cases) {
    const std::string text = error_text([&] { read_settings(c.text); });
    EXPECT_NE(text.find(c.error), std::string::npos) << c.text << " → " << text;
  }
}

// The id is a hash of the input path, a bar and the output choice in its quoted form. Language,
// cue rules and engine take no part, so a changed request for the same film and output comes back
// to the same job. A byte that is not UTF-8 becomes the replacement character in the input path
// but is spelled out as \xFF in the quoted one.
TEST(TranscribeJobId, HashesTheInputAndTheOutputChoice) {
  EXPECT_EQ(job_id("/m/Film/film.mp4", {Out::Kind::Stem, "/m/Film/film"}),
            "transcribe-" + testing::sha12(R"(/m/Film/film.mp4|Stem("/m/Film/film"))"));
  EXPECT_EQ(job_id("/m/x/a.mp4", {Out::Kind::File, "/m/x/my.srt"}), "transcribe-" + testing::sha12(R"(/m/x/a.mp4|File("/m/x/my.srt"))"));
  // The quoted form escapes as a debugger shows a name.
  EXPECT_EQ(job_id("/i\xFF.mp4", {Out::Kind::Stem, "/a\"b\\c\td\ne'f\x01g\xE2\x80\x8Bh\xFFi j"}),
            "transcribe-" + testing::sha12("/i\xEF\xBF\xBD.mp4|Stem(\"/a\\\"b\\\\c\\td\\ne'f\\u{1}g\\u{200b}h\\xFFi j\")"));
}

// A job whose engine part has run: the test engine replayed `reply`, which
// the job keeps on its shelf (none: the engine part is left to the test).
struct Built {
  // This folder holds only the replay. The media and the output usually lie in a folder the test
  // makes itself.
  fs::path folder = testing::temp_dir("Film");
  jobs::Job job;
  std::vector<std::string> notes;
  // The callback holds this object's address, so a copied or moved Built would go on writing its
  // notes into the first one.
  jobs::Report report = [this](const jobs::Job& j) { notes.push_back(j.note); };

  Built(Settings settings, const std::string& reply, const fs::path& media) {
    // A given reply overrides the engine in the settings, so the tests that ask for scribe still
    // run on the test engine.
    if (!reply.empty()) settings.engine = engines::EngineChoice::fixture(folder / "replay.json");
    job = transcribe::job(media, settings);
    if (reply.empty()) return;
    write_atomic(folder / "replay.json", reply);
    // Part 1 needs the sound file to be there but, with the test engine, not to be real sound, so
    // part 0 and ffmpeg can be left out.
    write_atomic(job.make_work_dir() / "audio.wav", "sound");
    run(1);
    // The notes of the engine part are dropped, so a test sees only those of the parts it runs
    // itself.
    notes.clear();
  }
  void run(std::uint32_t part) {
    // A fresh Parts for each call means that one part can hand something to the next only through
    // the job and its files, as after a restart.
    Parts parts(job);
    std::stop_source source;
    jobs::Ctx ctx{job, jobs::PauseSignal(source.get_token()), report};
    parts.part(part, ctx);
  }
  fs::path reply() const { return Parts(job).kept_reply(job).value_or(""); }
};

// A null pointer gives a JSON null, meaning that no language was detected. The single word lasts
// 500 ms, just long enough not to be flagged, hence "0 to check" in the log.
std::string reply_in(const char* language_code) {
  return std::string(R"({"language_code":)") + (language_code ? std::string("\"") + language_code + "\"" : "null") +
         R"(,"words":[{"text":"Hi.","type":"word","start":0.1,"end":0.6}]})";
}

TEST(TranscribeBuild, NamesTheSubtitleFileAfterTheLanguage) {
  struct Case { const char* name; std::optional<std::string> language; const char* detected; bool stem; std::string file; };
  // The detected three-letter "zho" becomes "zh" in the name, and "en" is used when nothing was
  // detected. A language affects the name only when the output is a stem.
  const Case cases[] = {
      {"detected zh", std::nullopt, "zho", true, "film.zh.srt"},
      {"nothing detected", std::nullopt, nullptr, true, "film.en.srt"},
      {"the user's choice wins", "fr", "zho", true, "film.fr.srt"},
      {"a file is used unchanged", "km", "zho", false, "my.srt"},
  };
  for (const auto& c : cases) {
    const fs::path folder = testing::temp_dir("Film");
    const Out out = c.stem ? Out{Out::Kind::Stem, folder / "film"} : Out{Out::Kind::File, folder / "my.srt"};
    Built b({engines::EngineChoice::scribe(), c.language, std::nullopt, false, {42, 7000}, out}, reply_in(c.detected),
            folder / "film.mp4");
    EXPECT_EQ(b.job.dir, folder) << c.name;
    b.run(2);
    EXPECT_EQ(b.job.output, folder / c.file) << c.name;
    EXPECT_TRUE(fs::exists(folder / c.file)) << c.name;
    EXPECT_EQ(b.job.log_lines.back().text, "1 cues, 0 speakers, 0 to check") << c.name;
  }
}

TEST(TranscribeBuild, RefusesALanguageThatLeadsOutOfTheFolder) {
  // The code comes from the engine's reply and would become part of the file name, so
  // "../../etc/x" could place the subtitles outside the film's folder. In the last row the JSON
  // text holds an escape that is read as a real line feed.
  for (const char* code : {"../../etc/x", "a/b", "..", "e\\n"}) {
    const fs::path folder = testing::temp_dir("Film");
    Built b({engines::EngineChoice::scribe(), std::nullopt, std::nullopt, false, {42, 7000}, {Out::Kind::Stem, folder / "film"}},
            reply_in(code), folder / "film.mp4");
    const std::string text = error_text([&] { b.run(2); });
    EXPECT_NE(text.find("cannot be part of a file name"), std::string::npos) << code << text;
    // The refusal comes before the job is given an output.
    EXPECT_FALSE(b.job.output) << code;
  }
  EXPECT_EQ(error_text([] { check_language("zh-Hant"); }), "no error");
  EXPECT_EQ(error_text([] { check_language(""); }), "no error");
}

TEST(TranscribeBuild, RecordsInTheFilmOnlyWhenThereIsOne) {
  const fs::path folder = testing::temp_dir("Film");
  // Part 0 is not run here, so the film does not have to be playable.
  std::ofstream(folder / "film.mp4") << "media";
  manifest::Film film{folder, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  // Saving writes film.json, which is what makes part 2 record its files.
  film.save();
  const Settings settings{engines::EngineChoice::fixture("/r.json"), std::nullopt, 2, false, {42, 7000}, {Out::Kind::Stem, folder / "film"}};
  Built inside(settings, fakes::scribe_reply(3, 20), folder / "film.mp4");
  inside.run(2);
  const manifest::Film after = manifest::Film::open(folder);
  ASSERT_EQ(after.manifest.files.size(), 2u);
  for (const char* name : {"film.en.srt", "film.en.speakers.json"}) {
    const auto& record = after.manifest.files.at(name);
    EXPECT_EQ(record.tool, Tool::Transcribe);
    // The recorded settings name the engine without its replay path, and leave out the output
    // choice and the unused strip_music. An unset language is still written, as null.
    EXPECT_EQ(json::compact(record.settings),
              R"({"engine":"fixture","language":null,"rules":{"max_chars":42,"max_ms":7000},"speakers":2})");
    EXPECT_EQ(record.inputs.size(), 1u);
    EXPECT_EQ(record.inputs.count("film.mp4"), 1u);
  }
  EXPECT_GT(inside.job.problems, 0u);
  EXPECT_EQ(inside.notes.front(), "Building cues");

  // Media outside the folder: records without inputs. No film.json: no records.
  Built outside(settings, fakes::scribe_reply(3, 20), testing::temp_dir("elsewhere") / "film.mp4");
  // This run writes the same subtitle file again, and its new record replaces the one made above,
  // which had an input.
  outside.run(2);
  EXPECT_TRUE(manifest::Film::open(folder).manifest.files.at("film.en.srt").inputs.empty());
  const fs::path bare = testing::temp_dir("bare");
  Built unrecorded({engines::EngineChoice::fixture("/r.json"), std::nullopt, std::nullopt, false, {42, 7000}, {Out::Kind::File, bare / "x.srt"}},
                   fakes::scribe_reply(3, 20), bare / "film.mp4");
  unrecorded.run(2);
  EXPECT_TRUE(fs::exists(bare / "x.srt"));
  EXPECT_FALSE(fs::exists(bare / "film.json"));
}

TEST(TranscribeBuild, RecordsTheFilmAsItsSoundWasTakenOut) {
  // Part 2 must record the film as it was at part 0. If it looked at the film only when building,
  // the replaced file would pass as the source of the subtitles and nothing would show as stale.
  const fs::path folder = testing::temp_dir("Film");
  ASSERT_TRUE(testing::make_video(folder / "film.mp4"));
  manifest::Film film{folder, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  film.save();
  Built b({engines::EngineChoice::fixture("/r.json"), std::nullopt, std::nullopt, false, {42, 7000}, {Out::Kind::Stem, folder / "film"}},
          fakes::scribe_reply(3, 20), folder / "film.mp4");
  // The constructor has already run part 1 on the made-up sound, so this puts real sound in its
  // place and notes which film it came from.
  b.run(0);
  // Replaced after its sound was taken, before the run that builds the cues.
  ASSERT_TRUE(testing::make_video(folder / "film.mp4", 0.6));
  b.run(2);
  for (const char* name : {"film.en.srt", "film.en.speakers.json"})
    EXPECT_EQ(testing::stale_inputs(folder, name), (std::vector<std::string>{"film.mp4"})) << name;
}

TEST(TranscribeBuild, AnUnreadableReplyStaysWhereItIs) {
  const fs::path folder = testing::temp_dir("Film");
  Built b({engines::EngineChoice::scribe(), std::nullopt, std::nullopt, false, {42, 7000}, {Out::Kind::Stem, folder / "film"}},
          R"({"words":[{"text":"a"}]})", folder / "film.mp4");
  // The path is taken before the failure, so that the message and the file can be checked against
  // it afterwards.
  const fs::path reply = b.reply();
  EXPECT_EQ(reply.parent_path(), b.job.shelf().dir());
  const std::string text = error_text([&] { b.run(2); });
  EXPECT_EQ(text.rfind("The engine's reply could not be read (could not read JSON: ", 0), 0u) << text;
  EXPECT_NE(text.find(". It is kept at " + reply.string() + "."), std::string::npos) << text;
  // The reply is left byte for byte as it came, since getting another would mean asking the engine
  // again.
  EXPECT_EQ(testing::read_file(reply), R"({"words":[{"text":"a"}]})");
}

TEST(TranscribeEnginePart, KeepsTheReplyAndWordsItsNotes) {
  const fs::path folder = testing::temp_dir("Film");
  const fs::path replay = folder / "replay.json";
  // Part 1 keeps the reply without reading it, so plain spaces will do. The size shows that a KB
  // is 1000 bytes and is rounded down: 2,048,999 gives 2048.
  std::ofstream(replay) << std::string(2'048'999, ' ');
  Built b({engines::EngineChoice::fixture(replay), std::nullopt, std::nullopt, false, {42, 7000}, {Out::Kind::Stem, folder / "film"}},
          "", folder / "film.mp4");
  EXPECT_NE(error_text([&] { b.run(1); }).find("No such file"), std::string::npos);  // no audio.wav yet
  // An ofstream makes no folders, so the work folder must already exist at this point. 1,600,000
  // bytes are reported as 2 MB, not cut down to 1.
  std::ofstream(b.job.work_dir() / "audio.wav") << std::string(1'600'000, 'a');
  b.run(1);
  EXPECT_EQ(b.notes.back(), "Sending 2 MB of sound to the test engine and waiting for the transcript");
  EXPECT_EQ(b.job.log_lines.back().text, "Engine reply saved (2048 KB)");
  EXPECT_EQ(b.reply().parent_path(), b.job.shelf().dir());
  EXPECT_EQ(fs::file_size(b.reply()), 2'048'999u);
  // With the replay gone a call to the engine would fail, so success means that the shelf was
  // used.
  fs::remove(replay);  // a second run never asks the engine
  b.run(1);
  EXPECT_EQ(b.job.log_lines.back().text, "Using the engine reply saved earlier. Nothing was uploaded again.");
}

// A film changed while its job is paused: before its sound is sent, the
// resume takes its sound out again; once a reply is held, the resume refuses,
// naming the film, and the paid reply stays.
TEST(TranscribeResume, ExtractsAChangedFilmAgainAndRefusesOnceAReplyIsHeld) {
  const fs::path folder = testing::temp_dir("Film");
  const fs::path media = folder / "film.mp4";
  ASSERT_TRUE(testing::make_video(media, 0.5));
  const fs::path replay = folder / "replay.json";
  std::ofstream(replay) << fakes::scribe_reply(3, 20);
  const Settings settings{engines::EngineChoice::fixture(replay), std::nullopt, std::nullopt, false, {42, 7000},
                          {Out::Kind::Stem, folder / "film"}};
  jobs::Job job = transcribe::job(media, settings);
  // The pause is asked for from the report callback as soon as the wanted number of parts is done,
  // so the next part does not run.
  const auto run_until = [&](std::uint32_t parts_done) {
    std::stop_source pause;
    Parts parts(job);
    jobs::drive(parts, job, jobs::PauseSignal(pause.get_token()), [&](const jobs::Job& j) {
      if (j.parts_done == parts_done) pause.request_stop();
    });
  };
  run_until(1);
  ASSERT_EQ(job.parts_done, 1u);

  // Each version of the film has its own length, so the length of audio.wav tells which one the
  // sound came from.
  ASSERT_TRUE(testing::make_video(media, 1.5));
  // The same film and settings bring back the paused job with its progress and log, not a new one.
  job = transcribe::job(media, settings);
  run_until(2);
  ASSERT_EQ(job.state, jobs::JobState::Paused) << job.error.value_or("");
  EXPECT_TRUE(std::any_of(job.log_lines.begin(), job.log_lines.end(), [](const jobs::LogLine& l) {
    return l.text == "film.mp4 has changed since its sound was extracted: extracting it again";
  }));
  EXPECT_NEAR(ffmpeg::probe(job.work_dir() / "audio.wav").duration_s, 1.5, 0.1);

  ASSERT_TRUE(testing::make_video(media, 1));
  job = transcribe::job(media, settings);
  // The reply is looked up before the run, because the message that refuses it has to give this
  // path.
  const fs::path reply = Parts(job).kept_reply(job).value_or("");
  EXPECT_EQ(reply.parent_path(), job.shelf().dir());
  // Building now would put cues heard in the 1.5 s film beside the 1 s one, and asking again would
  // cost money, so the choice is left to the user.
  EXPECT_EQ(error_text([&] { run_until(3); }),
            "film.mp4 has changed since its sound was sent to the test engine. The engine's reply for the earlier "
            "file is kept at " + reply.string() + ": put the earlier file back and try again to build the "
            "transcript from it, or start a new transcription with other settings to send the file as it is now "
            "(paid again).");
  EXPECT_EQ(testing::read_file(reply), fakes::scribe_reply(3, 20));
  // The count stays at 2, so once the earlier file is back the job can go on with building the
  // cues.
  EXPECT_EQ(job.parts_done, 2u);
}

// A paused job rebuilt for a changed request keeps the engine's paid replies: it
// reuses the one that answers its request (other cue rules ask the same),
// asks again for another language, and takes the first reply back when the
// first request comes again. The test engine fails once its replay is gone.
TEST(TranscribeRebuild, KeepsTheRepliesAndReusesTheOneThatAnswersTheRequest) {
  const fs::path folder = testing::temp_dir("Film");
  const fs::path media = folder / "film.mp4";
  ASSERT_TRUE(testing::make_video(media, 0.5));
  const fs::path replay = folder / "replay.json";
  const Settings first{engines::EngineChoice::fixture(replay), std::nullopt, std::nullopt, false, {42, 7000},
                       {Out::Kind::Stem, folder / "film"}};
  // A row with an empty replay can succeed only by reusing a reply from the shelf, since the
  // engine has nothing to answer with.
  struct Step {
    const char* name;
    std::optional<std::string> language;
    cues::CueRules rules;
    std::string replay;  // what the test engine answers; none: it fails
    std::string reply;   // the reply the job then holds
  };
  const Step steps[] = {
      {"first", std::nullopt, {42, 7000}, fakes::scribe_reply(3, 20), fakes::scribe_reply(3, 20)},
      {"other rules", std::nullopt, {30, 5000}, "", fakes::scribe_reply(3, 20)},
      {"another language", "fr", {42, 7000}, fakes::scribe_reply(2, 20), fakes::scribe_reply(2, 20)},
      {"the first again", std::nullopt, {42, 7000}, "", fakes::scribe_reply(3, 20)},
  };
  for (const Step& step : steps) {
    // Without this, the replay of an earlier step could answer a request that should have been met
    // from the shelf.
    fs::remove(replay);
    if (!step.replay.empty()) std::ofstream(replay) << step.replay;
    Settings settings = first;
    settings.language = step.language;
    settings.rules = step.rules;
    jobs::Job job = transcribe::job(media, settings);
    // A changed request starts again from the first part. Only the kept replies carry over from
    // the step before.
    EXPECT_EQ(job.parts_done, 0u) << step.name;
    Parts parts(job);
    std::stop_source pause;
    jobs::drive(parts, job, jobs::PauseSignal(pause.get_token()), [&](const jobs::Job& j) {
      // Stopping after two parts leaves the reply in place with no cues built, and the reply is
      // all that is compared.
      if (j.parts_done == 2) pause.request_stop();
    });
    EXPECT_EQ(job.state, jobs::JobState::Paused) << step.name << ": " << job.error.value_or("");
    // The replies are compared with == inside EXPECT_TRUE, so a failure does not print two long
    // JSON texts.
    EXPECT_TRUE(testing::read_file(Parts(job).kept_reply(job).value_or("")) == step.reply) << step.name;
  }
}

// Parts checks the input and reads the settings in its constructor, so a damaged job is refused
// before any part has run.
TEST(TranscribeParts, RefuseAJobWithoutInput) {
  jobs::Job job;
  EXPECT_EQ(error_text([&] { Parts p(job); }), "The job has no input file.");
  job.inputs = {"/a.mp4"};
  job.settings = json::parse(R"({"engine":"scribe"})");
  EXPECT_EQ(error_text([&] { Parts p(job); }), "could not read JSON: missing field `rules`");
}

}  // namespace
}  // namespace varnelle::transcribe
