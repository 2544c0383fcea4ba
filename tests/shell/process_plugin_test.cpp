#ifdef VARNELLE_SHELL_TESTS
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "shell/plugins.hpp"
#include "support/host.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::shell {
namespace {
namespace fs = std::filesystem;

// A running shell as the process plug-in sees it: a close is held until the
// test answers it as the page would.
class RestartHost final : public Host {
 public:
  explicit RestartHost(fs::path program) : program_(std::move(program)) {}
  const AppContext& context() const override { return context_; }
  GtkWindow* window() override { return nullptr; }
  void emit(std::string_view, std::string) override {}
  void on_main(std::function<void()> task) override { task(); }
  void close(std::function<bool()> ending, std::function<void()> kept) override {
    ++closes;
    ending_ = std::move(ending);
    kept_ = std::move(kept);
  }
  const fs::path& program() const override { return program_; }

  // The page's answer to the close: agreed (the studio ends when `ending` says so), or kept open.
  std::optional<bool> agree() { return ending_(); }
  void keep() { kept_(); }

  int closes = 0;

 private:
  AppContext context_;
  fs::path program_;
  std::function<bool()> ending_;
  std::function<void()> kept_;
};

// A program that notes it was started, and whether as a restart. The note is
// written beside the mark and renamed onto it, so a mark that exists is whole.
fs::path restart_marking_program(const fs::path& dir, const fs::path& mark) {
  const fs::path program = dir / "studio";
  const std::string part = mark.string() + ".part";
  std::ofstream(program) << "#!/bin/sh\necho \"restart=$VARNELLE_RESTART\" > '" << part << "' && mv '" << part
                         << "' '" << mark.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

std::string mark_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The started program's note, once it is there. The bound is only for a
// program that never starts: a loaded machine may take seconds to start one.
bool mark_appears(const fs::path& file) {
  return varnelle::testing::within(varnelle::testing::hang_bound(), [&] { return fs::exists(file); });
}

TEST(ProcessRestart, EndsTheStudioThroughTheWindowsCloseAndStartsTheProgramOnlyOnceThePageHasWritten) {
  struct Case {
    const char* name;
    bool page_agrees;
    bool program_found;
    std::optional<bool> studio_ends;  // none: the close was kept, so no ending ran
    std::string answer;
  };
  const Case cases[] = {
      {"the page wrote what it holds", true, true, true, "null"},
      {"a save failed, and the page keeps the studio open", false, true, std::nullopt,
       "\"The app did not restart, so that nothing is lost: some of your work could not be saved. Make room or fix "
       "the folder, then restart again.\""},
      {"the program cannot be found", true, false, false, "\"The app cannot find its own program to restart.\""},
  };
  for (const Case& c : cases) {
    const fs::path dir = varnelle::testing::temp_dir("restart");
    const fs::path mark = dir / "started";
    RestartHost host(c.program_found ? restart_marking_program(dir, mark) : fs::path());
    auto plugin = process_plugin(host);
    std::vector<commands::Answer> answers;
    ASSERT_TRUE(plugin->invoke("restart", nlohmann::json::object(), [&](commands::Answer a) { answers.push_back(a); }));

    EXPECT_EQ(host.closes, 1) << c.name;
    EXPECT_TRUE(answers.empty()) << c.name << ": answered before the page's saves";
    std::optional<bool> ended;
    if (c.page_agrees) ended = host.agree();
    else host.keep();
    EXPECT_EQ(ended, c.studio_ends) << c.name;
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].json, c.answer) << c.name;
    if (c.studio_ends == true) {
      EXPECT_TRUE(mark_appears(mark)) << c.name;
      EXPECT_EQ(mark_text(mark), "restart=1\n") << c.name;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(fs::exists(mark)) << c.name << ": started although the studio stays open";
    }
  }
}

}  // namespace
}  // namespace varnelle::shell
#endif
