/*
 * Checks how a media file's facts are read from ffprobe, from real files down to single fields of
 * its report. Sample files are made with the installed ffmpeg, and scripts in place of ffprobe
 * give the failures and count the runs. A probe runs ffprobe, parses its output as JSON and turns
 * the report into MediaFacts; the later tests feed that last step directly, then check the stored
 * form of the facts. The shared probe is tested with callers on several threads, which must get
 * equal facts from one run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/error.hpp"
#include "core/media/helpers.hpp"
#include "core/media/probe.hpp"
#include "fakes/fake_program.hpp"
#include "platform/process.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

namespace varnelle::ffmpeg {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;
using fakes::write_program;

// The output path is added last, where ffmpeg expects it, so args holds the inputs and options.
// Files go into a fresh temporary folder, and a failed ffmpeg run throws with its error text.
fs::path make_media(const std::string& name, const std::vector<std::string>& args) {
  fs::path out = testing::temp_dir("media") / name;
  process::Command cmd{find_tool("ffmpeg"), {"-v", "error", "-y"}, {}, {}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.push_back(out.string());
  auto result = process::run(cmd);
  if (!result.success()) throw std::runtime_error("ffmpeg: " + result.err);
  return out;
}

TEST(Probe, ReadsRealFiles) {
  // Made before the table because two of the cases take its path as an input.
  auto cover = make_media("cover.png", {"-f", "lavfi", "-i", "color=c=red:s=16x16:d=1", "-frames:v", "1"});
  struct Case { const char* name; std::vector<std::string> args; MediaFacts want; };
  // Duration and size stand at 0 here and are filled in below. With two sound streams the first
  // one counts: two.mkv gives flac at 22050. A picture marked attached_pic is not a film, so
  // song.mp3 has no width, and covered.mp4 reports its second video stream, 32 by 24.
  const Case cases[] = {
      {"film.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
        "sine=sample_rate=44100:duration=1", "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac"},
       {0, 0, "mov,mp4,m4a,3gp,3g2,mj2", 64, 48, "mpeg4", 25.0, "aac", 2, 44100}},
      {"sound.wav", {"-f", "lavfi", "-i", "sine=sample_rate=16000:duration=0.5", "-c:a", "pcm_s16le"},
       {0, 0, "wav", {}, {}, {}, {}, "pcm_s16le", 1, 16000}},
      {"two.mkv",
       {"-f", "lavfi", "-i", "sine=sample_rate=22050:duration=0.5", "-f", "lavfi", "-i",
        "sine=sample_rate=48000:duration=0.5", "-map", "0", "-map", "1", "-c:a:0", "flac", "-c:a:1", "pcm_s16le",
        "-ac:a:1", "2"},
       {0, 0, "matroska,webm", {}, {}, {}, {}, "flac", 1, 22050}},
      {"song.mp3",
       {"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=0.5", "-i", cover.string(), "-map", "0", "-map", "1",
        "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic"},
       {0, 0, "mp3", {}, {}, {}, {}, "mp3", 1, 44100}},
      {"covered.mp4",
       {"-i", cover.string(), "-f", "lavfi", "-i", "testsrc=size=32x24:rate=30000/1001:duration=0.5", "-map", "0",
        "-map", "1", "-c:v:0", "png", "-c:v:1", "mpeg4", "-disposition:v:0", "attached_pic"},
       {0, 0, "mov,mp4,m4a,3gp,3g2,mj2", 32, 24, "mpeg4", 30000.0 / 1001, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    fs::path file = make_media(c.name, c.args);
    MediaFacts got = probe(file);
    // The samples last 0.5 or 1 second. The bounds leave room for what encoders and containers add
    // or round.
    EXPECT_GT(got.duration_s, 0.3) << c.name;
    EXPECT_LT(got.duration_s, 1.2) << c.name;
    EXPECT_EQ(got.size_bytes, fs::file_size(file)) << c.name;
    MediaFacts want = c.want;
    // Both were checked above, so they are copied over and the comparison below covers the
    // remaining fields.
    want.duration_s = got.duration_s;
    want.size_bytes = got.size_bytes;
    if (want.fps && got.fps) {
      EXPECT_NEAR(*got.fps, *want.fps, 1e-9) << c.name;
    }
    // When both have a rate, the near check above has dealt with it and the copy keeps a tiny
    // difference from failing the comparison. When one of them lacks it, want stays as it was and
    // the mismatch shows.
    want.fps = got.fps.has_value() == want.fps.has_value() ? got.fps : want.fps;
    EXPECT_EQ(got, want) << c.name << " " << json::compact(json::Ordered(got));
  }
}

TEST(Probe, FailuresOfRealFfprobe) {
  auto dir = testing::temp_dir();
  std::ofstream(dir / "notes.txt") << "this is not media\n";
  std::string text = error_text([&] { probe(dir / "notes.txt"); });
  EXPECT_EQ(text.rfind("ffprobe failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("Invalid data found when processing input"), std::string::npos) << text;
  // The message must not end with the newline ffprobe prints.
  EXPECT_EQ(text.back() == '\n', false);
  text = error_text([&] { probe(dir / "missing.mp4"); });
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST(Probe, FailuresOfFakeFfprobe) {
  auto bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  struct Case { const char* body; const char* text; };
  // Silence on standard error leaves nothing after the colon, and death by a signal fails like a
  // bad exit. "not json" breaks at column 2 because its n could begin null but o cannot follow.
  // The command true prints nothing, so the parser meets the end at once. A JSON array parses and
  // yields facts with default values, hence no error.
  const Case cases[] = {
      {"exit 1", "ffprobe failed: "},
      {"echo '  broken  ' >&2; kill -9 $$", "ffprobe failed: broken"},
      {"echo 'not json'", "could not read JSON: expected ident at line 1 column 2"},
      {"true", "could not read JSON: EOF while parsing a value at line 1 column 0"},
      {"echo '[1, 2]'", "no error"},
  };
  for (const auto& c : cases) {
    write_program(bin, "ffprobe", c.body);
    // any.mp4 need not exist, since the scripts do not open it.
    EXPECT_EQ(error_text([] { probe("any.mp4"); }), c.text) << c.body;
  }
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  // Without the script, and with PATH leading to an empty folder, the lookup fails before any run.
  fs::remove(bin / "ffprobe");
  EXPECT_EQ(error_text([] { probe("any.mp4"); }), "ffprobe was not found. Install it or put it on PATH.");
}

TEST(ConcurrentProbe, CallersOfOneUnchangedFileShareOneRun) {
  const fs::path film = make_media("film.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"});
  const fs::path notes = testing::temp_dir() / "notes.txt";
  std::ofstream(notes) << "this is not media\n";
  // Taken before the counting script is in place, so it is not counted. It also leaves nothing for
  // probe_shared to reuse, as the first case below still expects a run.
  const MediaFacts want = probe(film);
  // The real ffprobe behind one that counts its runs and is slow to start,
  // so that callers meet while it runs.
  const fs::path bin = testing::temp_dir("bin"), runs = bin / "runs";
  // find_tool is called while the script's text is being built, before the bin folder is set, so
  // it names the installed ffprobe and not this script. One line per start goes into the runs
  // file.
  write_program(bin, "ffprobe", "echo run >> '" + runs.string() + "'; sleep 0.3; exec '" +
                                    find_tool("ffprobe").string() + "' \"$@\"");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  const auto run_count = [&] { return std::ranges::count(fakes::slurp(runs), '\n'); };

  struct Case { const char* name; std::function<void()> before; long runs; };
  // The counts are running totals and the cases depend on their order. Twelve callers at once cost
  // one run, twelve more cost none, and moving the file's write time on by one second costs a
  // second run.
  const Case cases[] = {
      {"twelve at once", [] {}, 1},
      {"kept afterwards", [] {}, 1},
      {"a changed file", [&] { fs::last_write_time(film, fs::last_write_time(film) + std::chrono::seconds(1)); }, 2},
  };
  for (const auto& c : cases) {
    c.before();
    // Sized before the threads start, so the references they hold stay valid and no two threads
    // write to the same element.
    std::vector<MediaFacts> got(12);
    {
      // The jthreads join when this block ends, so the results are complete before they are read.
      std::vector<std::jthread> callers;
      for (auto& facts : got) callers.emplace_back([&] { facts = probe_shared(film); });
    }
    for (const auto& facts : got) EXPECT_EQ(facts, want) << c.name;
    EXPECT_EQ(run_count(), c.runs) << c.name;
  }

  // A failure is not kept: every caller hears it from a run of its own.
  std::vector<std::string> failures(3);
  {
    std::vector<std::jthread> callers;
    for (auto& text : failures) callers.emplace_back([&] { text = error_text([&] { probe_shared(notes); }); });
  }
  for (const auto& text : failures) EXPECT_EQ(text.rfind("ffprobe failed: ", 0), 0u) << text;
  // The two runs for the film plus one for each of the three failing callers.
  EXPECT_EQ(run_count(), 5);
  EXPECT_EQ(error_text([&] { probe_shared(notes); }).rfind("ffprobe failed: ", 0), 0u);
  EXPECT_EQ(run_count(), 6) << "a failure is probed afresh";
  EXPECT_NE(error_text([&] { probe_shared(testing::temp_dir() / "missing.mp4"); }).find("No such file"),
            std::string::npos);
}

TEST(MediaFactsReport, ReadsLeniently) {
  struct Case { const char* name; const char* report; const char* facts; };
  // Numbers may come as text or as numbers. A size of "1234.9" drops its fraction, -5 becomes 0
  // and 1e30 stops at the largest 64-bit value. Unreadable text gives 0 for the duration and null
  // for the sample rate. A height of 1080.0 is not an integer and reads as null. The first video
  // stream that is not a cover counts, so the one named late is ignored.
  const Case cases[] = {
      {"text numbers", R"({"format":{"duration":"12.5","size":"1234.9","format_name":"wav"},
         "streams":[{"codec_type":"audio","codec_name":"pcm","channels":2,"sample_rate":"48000"}]})",
       R"({"duration_s":12.5,"size_bytes":1234,"container":"wav","width":null,"height":null,"video_codec":null,"fps":null,"audio_codec":"pcm","audio_channels":2,"audio_sample_rate":48000})"},
      {"defaults", R"({"format":{"size":-5,"duration":"x"},"streams":[{"codec_type":"audio","sample_rate":"fast","channels":-1}]})",
       R"({"duration_s":0.0,"size_bytes":0,"container":"","width":null,"height":null,"video_codec":null,"fps":null,"audio_codec":null,"audio_channels":null,"audio_sample_rate":null})"},
      {"numbers as numbers", R"({"format":{"duration":3,"size":1e30},"streams":[{"codec_type":"audio","sample_rate":-3.5}]})",
       R"({"duration_s":3.0,"size_bytes":18446744073709551615,"container":"","width":null,"height":null,"video_codec":null,"fps":null,"audio_codec":null,"audio_channels":null,"audio_sample_rate":0})"},
      {"cover first, film second", R"({"streams":[
         {"codec_type":"video","codec_name":"png","width":16,"height":16,"disposition":{"attached_pic":1}},
         {"codec_type":"video","codec_name":"h264","width":1920,"height":1080.0,"avg_frame_rate":"24/1"},
         {"codec_type":"video","codec_name":"late","width":1}]})",
       R"({"duration_s":0.0,"size_bytes":0,"container":"","width":1920,"height":null,"video_codec":"h264","fps":24.0,"audio_codec":null,"audio_channels":null,"audio_sample_rate":null})"},
      {"fractional attached_pic counts as a film", R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1.0},"avg_frame_rate":"0/0"}]})",
       R"({"duration_s":0.0,"size_bytes":0,"container":"","width":null,"height":null,"video_codec":null,"fps":null,"audio_codec":null,"audio_channels":null,"audio_sample_rate":null})"},
      {"no format, streams not an array", R"({"streams":{"codec_type":"audio"}})",
       R"({"duration_s":0.0,"size_bytes":0,"container":"","width":null,"height":null,"video_codec":null,"fps":null,"audio_codec":null,"audio_channels":null,"audio_sample_rate":null})"},
      {"not an object at all", "[1]",
       R"({"duration_s":0.0,"size_bytes":0,"container":"","width":null,"height":null,"video_codec":null,"fps":null,"audio_codec":null,"audio_channels":null,"audio_sample_rate":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::compact(json::Ordered(facts_from_report(json::parse(c.report)))), c.facts) << c.name;

  struct Rate { const char* text; std::optional<double> fps; };
  // A rate needs exactly two numbers around one slash: 30000/1001 is about 29.97. A zero or
  // negative divisor, a missing or third part, or a leading space gives no rate, while a plus sign
  // is accepted.
  const Rate rates[] = {{"30000/1001", 30000.0 / 1001}, {"25/1", 25.0}, {"0/0", {}}, {"24", {}},
                        {"1/-2", {}}, {"a/1", {}}, {"48/2/1", {}}, {" 24/1", {}}, {"+24/1", 24.0}};
  for (const auto& r : rates) {
    // The nested braces make an object whose streams is an array holding one stream.
    json::Value report = {{"streams", {{{"codec_type", "video"}, {"avg_frame_rate", r.text}}}}};
    EXPECT_EQ(facts_from_report(report).fps, r.fps) << r.text;
  }
}

TEST(MediaFactsRecord, RoundTripsAndChecksRequiredKeys) {
  // The rate is a fraction that binary cannot hold exactly, so the equality below also checks that
  // no digits are lost in the text.
  MediaFacts facts{61.25, 4096, "matroska,webm", 1920, 1080, "h264", 30000.0 / 1001, "aac", 2, 48000};
  std::string text = json::pretty(json::Ordered(facts));
  // The first 39 characters are enough to show the indent of two spaces, the key order and that
  // 61.25 is written plainly.
  EXPECT_EQ(text.substr(0, 39), "{\n  \"duration_s\": 61.25,\n  \"size_bytes\"");
  EXPECT_EQ(json::read<MediaFacts>(text), facts);

  // An optional field may be null or absent with the same result, and an unknown key is ignored.
  EXPECT_EQ(json::read<MediaFacts>(R"({"duration_s":1,"size_bytes":2,"container":"wav","fps":null,"extra":true})"),
            (MediaFacts{1, 2, "wav", {}, {}, {}, {}, {}, {}, {}}));
  // The container is required. The column is that of the closing brace, character 31, where the
  // object ends without it.
  EXPECT_EQ(error_text([] { json::read<MediaFacts>(R"({"duration_s":1,"size_bytes":2})"); }),
            "could not read JSON: missing field `container` at line 1 column 31");
  // A repeated key is refused even for an optional field, instead of letting one of the two values
  // win.
  std::string dup = error_text([] { json::read<MediaFacts>(R"({"duration_s":1,"size_bytes":2,"container":"a","fps":1,"fps":2})"); });
  EXPECT_NE(dup.find("duplicate field `fps`"), std::string::npos) << dup;
}

}  // namespace
}  // namespace varnelle::ffmpeg
