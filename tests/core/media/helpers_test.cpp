/*
 * Checks how helper programs are found, asked for their version and installed or updated through
 * Homebrew. Small shell scripts play the helpers and brew, and scoped changes to PATH, HOME and
 * VARNELLE_BIN_DIR decide which of them the lookup can see. Lookup comes first in the other steps
 * too: a status is a found path plus the first line the program prints, and an install is judged
 * by whether the helper can then be found. The environment and the current folder belong to the
 * whole process, so the tests put them back.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>

#include "base/error.hpp"
#include "core/media/helpers.hpp"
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

TEST(FindTool, SearchesTheBinFolderFirstThenPathThenHome) {
  // vtool exists in two places, so the path returned shows which place was searched first. vother
  // is on PATH alone, so a bin folder without it must not end the search.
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
  // The bin folder setting ended with the block above, so the same name now resolves through PATH.
  EXPECT_EQ(find_tool("vtool"), path_a / "vtool");

  auto local_bin = testing::home() / ".local" / "bin";
  write_program(local_bin, "vlocal", "");
  EXPECT_EQ(find_tool("vlocal"), local_bin / "vlocal");
  {
    // With HOME unset, USERPROFILE supplies the home folder.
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
  // A link whose target is missing is passed over, and the search goes on to the second folder.
  fs::create_symlink(first / "nowhere", first / "vdangling");
  write_program(second, "vdangling", "");
  write_program(second, "vtarget", "");
  fs::create_symlink(second / "vtarget", first / "vlinked");
  std::ofstream(first / "vplain") << "not executable";  // no execute bit: still found

  EXPECT_EQ(find_tool("vdir"), second / "vdir");
  EXPECT_EQ(find_tool("vdangling"), second / "vdangling");
  // The link's own path comes back, not that of its target in the second folder.
  EXPECT_EQ(find_tool("vlinked"), first / "vlinked");
  EXPECT_EQ(find_tool("vplain"), first / "vplain");
}

TEST(FindTool, EmptyPathEntriesAreSkippedButAnEmptyBinFolderMeansHere) {
  auto here = testing::temp_dir("here");
  write_program(here, "vhere", "");
  auto old = fs::current_path();
  fs::current_path(here);
  {
    // The colons at both ends make empty entries. A shell would take those as the current folder,
    // where vhere is, but the lookup must skip them.
    ScopedEnv path("PATH", ":" + testing::temp_dir("empty").string() + ":");
    EXPECT_THROW(find_tool("vhere"), Error);
    ScopedEnv bin_dir("VARNELLE_BIN_DIR", "");
    // An empty bin folder joined with the name leaves a bare relative path, which resolves against
    // the current folder.
    EXPECT_EQ(find_tool("vhere"), fs::path("vhere"));
  }
  fs::current_path(old);
}

// ---- versions ------------------------------------------------------------

TEST(ToolStatus, ReportsThisMachinesRealHelpers) {
  // Needs ffmpeg, ffprobe and yt-dlp to be installed on the machine that runs the tests.
  auto statuses = tool_statuses();
  // Fatal, because the loop and the lines after it index three records.
  ASSERT_EQ(statuses.size(), 3u);
  const char* names[] = {"ffmpeg", "ffprobe", "yt-dlp"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[i].name, names[i]);
    ASSERT_TRUE(statuses[i].path) << names[i];
    EXPECT_EQ(*statuses[i].path, find_tool(names[i]).string());
    ASSERT_TRUE(statuses[i].version) << names[i];
    EXPECT_EQ(statuses[i].version->find("Copyright"), std::string::npos);
  }
  // rfind with position 0 tests for a prefix, as it can match nowhere but at the start.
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
  // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
  // The file is found but cannot be run, so it has no version.
  std::ofstream(bin / "vbroken") << "\x7f" "ELF not really";
  EXPECT_EQ(tool_status("vbroken").version, std::nullopt);
}

TEST(ToolStatus, NothingInstalledGivesThreeEmptyRecords) {
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  // A helper that is not found still has its record, with null for path and version, so the list
  // keeps its length and order.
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
  // Declared first because the members below are built from it, in the order they stand.
  fs::path bin = testing::temp_dir("bin");
  fs::path log = bin / "brew.log";
  ScopedEnv bin_dir{"VARNELLE_BIN_DIR", bin.string()};
  // An empty PATH keeps a real brew and real helpers out of reach.
  ScopedEnv path{"PATH", testing::temp_dir("empty").string()};

  explicit FakeBrew(const std::string& script) {
    // The script sets its own PATH because the one it inherits leads to an empty folder, and
    // commands such as chmod would not be found. The log is appended to, so several runs show in
    // their order.
    write_program(bin, "brew",
                  "PATH=/usr/bin:/bin\nBIN='" + bin.string() + "'\n"
                  "echo \"$* auto_update=$HOMEBREW_NO_AUTO_UPDATE\" >> \"$BIN/brew.log\"\n" + script);
  }
  // Gives an empty string when brew was not run.
  std::string runs() const { return slurp(log); }
  void helper(const std::string& name) const { write_program(bin, name, "echo \"" + name + " 1.0\""); }
};

TEST(ManageTool, InstallsThroughHomebrewAndReportsTheHelperAsAsked) {
  // This brew writes a working ffprobe into the bin folder when called with install, so the lookup
  // afterwards has something to find.
  FakeBrew brew("[ \"$1\" = install ] && printf '#!/bin/sh\\necho ffprobe 7\\n' > \"$BIN/ffprobe\" && chmod +x \"$BIN/ffprobe\"");
  ToolStatus s = install_tool("ffprobe");
  // ffprobe is installed by way of the ffmpeg package, though the status still names ffprobe. The
  // logged value is what brew receives as HOMEBREW_NO_AUTO_UPDATE: 1 from install_tool, 0 from
  // update_tool.
  EXPECT_EQ(brew.runs(), "install ffmpeg auto_update=1\n");
  EXPECT_EQ(s.name, "ffprobe");
  EXPECT_EQ(s.path, (brew.bin / "ffprobe").string());
  EXPECT_EQ(s.version, "ffprobe 7");
}

TEST(ManageTool, InstallCountsTheHelperOnDiskWhateverBrewSays) {
  FakeBrew brew("echo 'Error: something odd' >&2; exit 1");
  brew.helper("yt-dlp");
  // brew exits with 1, but the helper can be found afterwards, and for an install that is what
  // counts.
  EXPECT_EQ(install_tool("yt-dlp").version, "yt-dlp 1.0");
  EXPECT_EQ(brew.runs(), "install yt-dlp auto_update=1\n");
}

TEST(ManageTool, FailuresNameTheLastLineThatHasText) {
  struct Case { const char* name; const char* script; bool install; const char* runs; const char* text; };
  // The reason is the last line with text, trimmed, whether brew wrote it to standard output or
  // standard error. Blank lines after it are skipped. "already installed" must not be taken for
  // "not installed": the uv case logs an upgrade and no install.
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
    // A new FakeBrew for each case gives an empty log and a bin folder without helpers left from
    // the case before.
    FakeBrew brew(c.script);
    EXPECT_EQ(error_text([&] { c.install ? install_tool(c.name) : update_tool(c.name); }), c.text) << c.script;
    EXPECT_EQ(brew.runs(), c.runs) << c.script;
  }
}

TEST(ManageTool, UpgradeNeedsBrewToSucceedAndInstallsWhatIsNotInstalled) {
  {
    // upgrade fails with "not installed" and install succeeds, so update_tool must make both
    // calls, in that order.
    FakeBrew brew("[ \"$1\" = upgrade ] && echo 'Error: yt-dlp not installed' && exit 1; exit 0");
    brew.helper("yt-dlp");
    EXPECT_EQ(update_tool("yt-dlp").version, "yt-dlp 1.0");
    EXPECT_EQ(brew.runs(), "upgrade yt-dlp auto_update=0\ninstall yt-dlp auto_update=0\n");
  }
  {
    FakeBrew brew("exit 0");
    brew.helper("ffmpeg");
    EXPECT_EQ(update_tool("ffmpeg").path, (brew.bin / "ffmpeg").string());
    // An upgrade that succeeds is not followed by an install.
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
    // The name is refused before brew is started, so nothing is logged.
    EXPECT_EQ(brew.runs(), "");
  }
  // The FakeBrew above is gone by now, and its bin folder setting with it, so no brew can be
  // found.
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  EXPECT_EQ(error_text([] { update_tool("ffmpeg"); }),
            "Homebrew was not found, and it is what installs the helper programs. Install it from "
            "https://brew.sh, then try again.");
}

}  // namespace
}  // namespace varnelle::ffmpeg
