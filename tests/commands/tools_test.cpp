/*
 * Runs the helper and add-on commands through the full command table and compares each reply's
 * exact JSON text. Small shell scripts stand in for the programs the commands start, and
 * environment variables make the app find those and not the machine's own. One table of cases runs
 * top to bottom on one app, so the add-on's state carries over from case to case: its status has
 * to be asked before the install that changes it.
 */
#include <gtest/gtest.h>
#include <future>

#include "commands/dispatcher.hpp"
#include "core/addons/addons.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::tools_test {
namespace {
namespace fs = std::filesystem;

// Registers the whole table anew for each call and parses `args` from text. The answer comes
// through a callback, so a promise carries it back; waiting on the future keeps the promise alive
// until the callback has used it.
Answer call(App& app, const std::string& name, const char* args) {
  Dispatcher d;
  register_all(d);
  std::promise<Answer> promise;
  auto future = promise.get_future();
  EXPECT_TRUE(d.dispatch(app, name, json::parse(args), [&](Answer a) { promise.set_value(std::move(a)); }));
  return future.get();
}

TEST(HelperCommands, AnswerThroughTheTable) {
  testing::FakeApp fake;
  auto bin = testing::temp_dir("bin");
  fakes::ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  // PATH points to an empty folder, so a real ffmpeg or yt-dlp on the machine is not found and
  // both are reported with null.
  fakes::ScopedEnv path("PATH", testing::temp_dir("empty").string());
  fakes::write_program(bin, "ffprobe", "echo 'ffprobe version 9 Copyright (c) them'");
  // Fails without printing anything, which gives the update its "no reason given" ending.
  fakes::write_program(bin, "brew", "exit 1");
  // Succeeds without creating anything, so the interpreter has to be put in place by hand below.
  fakes::write_program(bin, "uv", "exit 0");
  fs::remove_all(addons::dir());  // not installed yet, whatever ran before in this process
  fs::create_directories(addons::python().parent_path());
  // Answers any request with an empty result. Its presence does not count as an installed add-on:
  // the first status below still says false.
  fakes::write_program(addons::python().parent_path(), "python", "echo '{\"type\": \"result\", \"value\": {}}'");
  const std::string dir = addons::dir().string();
  const std::string p = (bin / "ffprobe").string();

  // The expected JSON is a std::string because some cases contain folders known only at run time.
  struct Case { const char* command; const char* args; bool ok; std::string json; };
  const Case cases[] = {
      {"tool_statuses", "{}", true,
       R"([{"name":"ffmpeg","path":null,"version":null},{"name":"ffprobe","path":")" + p +
           R"(","version":"ffprobe version 9"},{"name":"yt-dlp","path":null,"version":null}])"},
      {"install_tool", "{}", false,
       R"("invalid args `name` for command `install_tool`: command install_tool missing required key name")"},
      {"install_tool", R"({"name":"claude"})", false, R"("`claude` is not a helper this app installs.")"},
      {"install_tool", R"({"name":"ffprobe"})", true, R"({"name":"ffprobe","path":")" + p + R"(","version":"ffprobe version 9"})"},
      {"update_tool", R"({"name":"yt-dlp"})", false, R"("Homebrew could not update yt-dlp: no reason given")"},
      {"addon_status", "{}", true, R"({"installed":false,"dir":")" + dir + R"("})"},
      {"addon_install", "{}", true, R"({"installed":true,"dir":")" + dir + R"("})"},
      {"addon_update", "null", true, R"({"installed":true,"dir":")" + dir + R"("})"},
  };
  for (const auto& c : cases) {
    Answer a = call(fake.app, c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.json, c.json) << c.command << " " << c.args;
  }
}

}  // namespace
}  // namespace varnelle::commands::tools_test
