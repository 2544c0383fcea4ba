#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>

#include "base/error.hpp"
#include "core/media/ffmpeg.hpp"
#include "fakes/fake_program.hpp"
#include "platform/process.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

namespace varnelle::ffmpeg {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;
using fakes::slurp;
using fakes::write_program;

// ---- finding helpers -----------------------------------------------------

TEST(FindTool, SearchesTheBinFolderFirstThenPathThenHome) {
  auto bin = testing::temp_dir("bin"), path_a = testing::temp_dir("a"), path_b = testing::temp_dir("b");
  write_program(bin, "vtool", "");
  write_program(path_a, "vtool", "");
  write_program(path_b, "vother", "");
  ScopedEnv path("PATH", path_a.string() + ":" + path_b.string());
  {
    ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
    EXPECT_EQ(find_tool("vtool"), bin / "vtool");
    EXPECT_EQ(find_tool("vother"), path_b / "vother");
  }
  EXPECT_EQ(find_tool("vtool"), path_a / "vtool");

  auto local_bin = testing::home() / ".local" / "bin";
  write_program(local_bin, "vlocal", "");
  EXPECT_EQ(find_tool("vlocal"), local_bin / "vlocal");
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", testing::home().string());
    EXPECT_EQ(find_tool("vlocal"), local_bin / "vlocal");
  }
  EXPECT_EQ(error_text([] { find_tool("vnowhere"); }),
            "vnowhere was not found. Install it or put it on PATH.");
}

TEST(FindTool, TakesRegularFilesAndFollowedLinksOnly) {
  auto first = testing::temp_dir("first"), second = testing::temp_dir("second");
  ScopedEnv path("PATH", first.string() + ":" + second.string());
  fs::create_directory(first / "vdir");             // a folder named like the program
  write_program(second, "vdir", "");
  fs::create_symlink(first / "nowhere", first / "vdangling");
  write_program(second, "vdangling", "");
  write_program(second, "vtarget", "");
  fs::create_symlink(second / "vtarget", first / "vlinked");
  std::ofstream(first / "vplain") << "not executable";  // no execute bit: still found

  EXPECT_EQ(find_tool("vdir"), second / "vdir");
  EXPECT_EQ(find_tool("vdangling"), second / "vdangling");
  EXPECT_EQ(find_tool("vlinked"), first / "vlinked");
  EXPECT_EQ(find_tool("vplain"), first / "vplain");
}

TEST(FindTool, EmptyPathEntriesAreSkippedButAnEmptyBinFolderMeansHere) {
  auto here = testing::temp_dir("here");
  write_program(here, "vhere", "");
  auto old = fs::current_path();
  fs::current_path(here);
  {
    ScopedEnv path("PATH", ":" + testing::temp_dir("empty").string() + ":");
    EXPECT_THROW(find_tool("vhere"), Error);
    ScopedEnv bin_dir("VARNELLE_BIN_DIR", "");
    EXPECT_EQ(find_tool("vhere"), fs::path("vhere"));
  }
  fs::current_path(old);
}

// ---- versions ------------------------------------------------------------

TEST(ToolStatus, ReportsThisMachinesRealHelpers) {
  auto statuses = tool_statuses();
  ASSERT_EQ(statuses.size(), 3u);
  const char* names[] = {"ffmpeg", "ffprobe", "yt-dlp"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[i].name, names[i]);
    ASSERT_TRUE(statuses[i].path) << names[i];
    EXPECT_EQ(*statuses[i].path, find_tool(names[i]).string());
    ASSERT_TRUE(statuses[i].version) << names[i];
    EXPECT_EQ(statuses[i].version->find("Copyright"), std::string::npos);
  }
  EXPECT_EQ(statuses[0].version->rfind("ffmpeg version ", 0), 0u) << *statuses[0].version;
  EXPECT_EQ(statuses[1].version->rfind("ffprobe version ", 0), 0u) << *statuses[1].version;
  // yt-dlp answers its bare version, as process::run sees it.
  EXPECT_EQ(*statuses[2].version,
            process::run({*statuses[2].path, {"--version"}, {}, {}}).out.substr(0, statuses[2].version->size()));
}

TEST(ToolStatus, ReadsTheVersionLineOfFakes) {
  auto bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  struct Case { const char* name; const char* body; std::optional<std::string> version; };
  const Case cases[] = {
      {"ffmpeg", "printf '%s x Copyright (c) me\\nmore\\n' \"$1\"", "-version x"},
      {"uv", "printf '%s 0.4\\r\\nnext' \"$1\"", "--version 0.4"},
      {"yt-dlp", "printf '%s' \"$1\"; exit 3", "--version"},
      {"ffprobe", "echo 'only on stderr' >&2", std::nullopt},
      {"claude", "printf '\\nsecond line\\n'", ""},
      {"brew", "printf '  padded  \\n'", "  padded  "},
  };
  for (const auto& c : cases) {
    write_program(bin, c.name, c.body);
    ToolStatus s = tool_status(c.name);
    EXPECT_EQ(s.path, (bin / c.name).string()) << c.name;
    EXPECT_EQ(s.version, c.version) << c.name;
  }
  std::ofstream(bin / "vbroken") << "\x7f" "ELF not really";
  EXPECT_EQ(tool_status("vbroken").version, std::nullopt);
}

TEST(ToolStatus, NothingInstalledGivesThreeEmptyRecords) {
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  json::Ordered reply = tool_statuses();
  EXPECT_EQ(json::compact(reply),
            R"([{"name":"ffmpeg","path":null,"version":null},{"name":"ffprobe","path":null,"version":null},)"
            R"({"name":"yt-dlp","path":null,"version":null}])");
  EXPECT_EQ(helpers_line(), "helpers: ffmpeg=missing ffprobe=missing yt-dlp=missing");
}

TEST(ToolStatus, HelpersLineNamesWhereEachIs) {
  auto bin = testing::temp_dir("bin");
  write_program(bin, "ffprobe", "");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  EXPECT_EQ(helpers_line(), "helpers: ffmpeg=missing ffprobe=" + (bin / "ffprobe").string() + " yt-dlp=missing");
}

// ---- installing with Homebrew --------------------------------------------

// A fake brew that logs each run as "<args> auto_update=<value>" and then
// runs `script`, with the helper folder in $BIN.
struct FakeBrew {
  fs::path bin = testing::temp_dir("bin");
  fs::path log = bin / "brew.log";
  ScopedEnv bin_dir{"VARNELLE_BIN_DIR", bin.string()};
  ScopedEnv path{"PATH", testing::temp_dir("empty").string()};

  explicit FakeBrew(const std::string& script) {
    write_program(bin, "brew",
                  "PATH=/usr/bin:/bin\nBIN='" + bin.string() + "'\n"
                  "echo \"$* auto_update=$HOMEBREW_NO_AUTO_UPDATE\" >> \"$BIN/brew.log\"\n" + script);
  }
  std::string runs() const { return slurp(log); }
  void helper(const std::string& name) const { write_program(bin, name, "echo \"" + name + " 1.0\""); }
};

TEST(ManageTool, InstallsThroughHomebrewAndReportsTheHelperAsAsked) {
  FakeBrew brew("[ \"$1\" = install ] && printf '#!/bin/sh\\necho ffprobe 7\\n' > \"$BIN/ffprobe\" && chmod +x \"$BIN/ffprobe\"");
  ToolStatus s = install_tool("ffprobe");
  EXPECT_EQ(brew.runs(), "install ffmpeg auto_update=1\n");
  EXPECT_EQ(s.name, "ffprobe");
  EXPECT_EQ(s.path, (brew.bin / "ffprobe").string());
  EXPECT_EQ(s.version, "ffprobe 7");
}

TEST(ManageTool, InstallCountsTheHelperOnDiskWhateverBrewSays) {
  FakeBrew brew("echo 'Error: something odd' >&2; exit 1");
  brew.helper("yt-dlp");
  EXPECT_EQ(install_tool("yt-dlp").version, "yt-dlp 1.0");
  EXPECT_EQ(brew.runs(), "install yt-dlp auto_update=1\n");
}

TEST(ManageTool, FailuresNameTheLastLineThatHasText) {
  struct Case { const char* name; const char* script; bool install; const char* runs; const char* text; };
  const Case cases[] = {
      {"yt-dlp", "echo 'Downloading'; echo 'Error: no bottle' >&2; printf '\\n  \\n' >&2; exit 1", true,
       "install yt-dlp auto_update=1\n", "Homebrew could not install yt-dlp: Error: no bottle"},
      {"ffmpeg", "exit 1", true, "install ffmpeg auto_update=1\n", "Homebrew could not install ffmpeg: no reason given"},
      {"uv", "echo 'Warning: uv 0.4 already installed'; echo 'Error: network down  ' >&2; exit 1", false,
       "upgrade uv auto_update=0\n", "Homebrew could not update uv: Error: network down"},
      {"ffmpeg", "exit 1", false, "upgrade ffmpeg auto_update=0\n", "Homebrew could not update ffmpeg: no reason given"},
      // Not installed: the install that follows is the run that counts.
      {"ffprobe", "[ \"$1\" = upgrade ] && echo 'Error: ffmpeg not installed' >&2; [ \"$1\" = install ] && echo 'Error: disk full'; exit 1",
       false, "upgrade ffmpeg auto_update=0\ninstall ffmpeg auto_update=0\n",
       "Homebrew could not update ffprobe: Error: disk full"},
  };
  for (const auto& c : cases) {
    FakeBrew brew(c.script);
    EXPECT_EQ(error_text([&] { c.install ? install_tool(c.name) : update_tool(c.name); }), c.text) << c.script;
    EXPECT_EQ(brew.runs(), c.runs) << c.script;
  }
}

TEST(ManageTool, UpgradeNeedsBrewToSucceedAndInstallsWhatIsNotInstalled) {
  {
    FakeBrew brew("[ \"$1\" = upgrade ] && echo 'Error: yt-dlp not installed' && exit 1; exit 0");
    brew.helper("yt-dlp");
    EXPECT_EQ(update_tool("yt-dlp").version, "yt-dlp 1.0");
    EXPECT_EQ(brew.runs(), "upgrade yt-dlp auto_update=0\ninstall yt-dlp auto_update=0\n");
  }
  {
    FakeBrew brew("exit 0");
    brew.helper("ffmpeg");
    EXPECT_EQ(update_tool("ffmpeg").path, (brew.bin / "ffmpeg").string());
    EXPECT_EQ(brew.runs(), "upgrade ffmpeg auto_update=0\n");
  }
  {
    // Found on disk but the upgrade failed: still a failure.
    FakeBrew brew("echo 'Error: conflict'; exit 1");
    brew.helper("ffmpeg");
    EXPECT_EQ(error_text([] { update_tool("ffmpeg"); }), "Homebrew could not update ffmpeg: Error: conflict");
  }
}

TEST(ManageTool, RefusesOtherNamesAndAMissingHomebrew) {
  {
    FakeBrew brew("exit 0");
    EXPECT_EQ(error_text([] { install_tool("claude"); }), "`claude` is not a helper this app installs.");
    EXPECT_EQ(brew.runs(), "");
  }
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  EXPECT_EQ(error_text([] { update_tool("ffmpeg"); }),
            "Homebrew was not found, and it is what installs the helper programs. Install it from "
            "https://brew.sh, then try again.");
}

// ---- media facts ---------------------------------------------------------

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
  auto cover = make_media("cover.png", {"-f", "lavfi", "-i", "color=c=red:s=16x16:d=1", "-frames:v", "1"});
  struct Case { const char* name; std::vector<std::string> args; MediaFacts want; };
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
    EXPECT_GT(got.duration_s, 0.3) << c.name;
    EXPECT_LT(got.duration_s, 1.2) << c.name;
    EXPECT_EQ(got.size_bytes, fs::file_size(file)) << c.name;
    MediaFacts want = c.want;
    want.duration_s = got.duration_s;
    want.size_bytes = got.size_bytes;
    if (want.fps && got.fps) {
      EXPECT_NEAR(*got.fps, *want.fps, 1e-9) << c.name;
    }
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
  EXPECT_EQ(text.back() == '\n', false);
  text = error_text([&] { probe(dir / "missing.mp4"); });
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST(Probe, FailuresOfFakeFfprobe) {
  auto bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  struct Case { const char* body; const char* text; };
  const Case cases[] = {
      {"exit 1", "ffprobe failed: "},
      {"echo '  broken  ' >&2; kill -9 $$", "ffprobe failed: broken"},
      {"echo 'not json'", "could not read JSON: expected ident at line 1 column 2"},
      {"true", "could not read JSON: EOF while parsing a value at line 1 column 0"},
      {"echo '[1, 2]'", "no error"},
  };
  for (const auto& c : cases) {
    write_program(bin, "ffprobe", c.body);
    EXPECT_EQ(error_text([] { probe("any.mp4"); }), c.text) << c.body;
  }
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  fs::remove(bin / "ffprobe");
  EXPECT_EQ(error_text([] { probe("any.mp4"); }), "ffprobe was not found. Install it or put it on PATH.");
}

TEST(MediaFactsReport, ReadsLeniently) {
  struct Case { const char* name; const char* report; const char* facts; };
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
  const Rate rates[] = {{"30000/1001", 30000.0 / 1001}, {"25/1", 25.0}, {"0/0", {}}, {"24", {}},
                        {"1/-2", {}}, {"a/1", {}}, {"48/2/1", {}}, {" 24/1", {}}, {"+24/1", 24.0}};
  for (const auto& r : rates) {
    json::Value report = {{"streams", {{{"codec_type", "video"}, {"avg_frame_rate", r.text}}}}};
    EXPECT_EQ(facts_from_report(report).fps, r.fps) << r.text;
  }
}

TEST(MediaFactsRecord, RoundTripsAndChecksRequiredKeys) {
  MediaFacts facts{61.25, 4096, "matroska,webm", 1920, 1080, "h264", 30000.0 / 1001, "aac", 2, 48000};
  std::string text = json::pretty(json::Ordered(facts));
  EXPECT_EQ(text.substr(0, 39), "{\n  \"duration_s\": 61.25,\n  \"size_bytes\"");
  EXPECT_EQ(json::read<MediaFacts>(text), facts);

  EXPECT_EQ(json::read<MediaFacts>(R"({"duration_s":1,"size_bytes":2,"container":"wav","fps":null,"extra":true})"),
            (MediaFacts{1, 2, "wav", {}, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(error_text([] { json::read<MediaFacts>(R"({"duration_s":1,"size_bytes":2})"); }),
            "could not read JSON: missing field `container` at line 1 column 31");
  std::string dup = error_text([] { json::read<MediaFacts>(R"({"duration_s":1,"size_bytes":2,"container":"a","fps":1,"fps":2})"); });
  EXPECT_NE(dup.find("duplicate field `fps`"), std::string::npos) << dup;
}

}  // namespace
}  // namespace varnelle::ffmpeg
