// Stopping what an earlier run left running in a work folder.
#include "core/media/orphans.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_program.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace varnelle::ffmpeg {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ScopedEnv;

TEST(Orphans, StopsLeftoversThatNameTheFolderAndNoOthers) {
  const fs::path film = testing::temp_dir("lib") / "Film (2020) [HD]";
  const fs::path work = film / ".work" / "combine-0123";
  const fs::path lookalike = film / "xwork" / "combine-0123";
  EXPECT_EQ(orphan_pattern(work), orphan_pattern(film.parent_path()) + "/Film \\(2020\\) \\[HD\\]/\\.work/combine-0123");
  EXPECT_EQ(orphan_pattern("/a.b/[x](y)*+?{z}|^$\\q"), "/a\\.b/\\[x\\]\\(y\\)\\*\\+\\?\\{z\\}\\|\\^\\$\\\\q");
  EXPECT_EQ(orphan_pattern("/films/Film 2020"), "/films/Film 2020");

  // Two sleepers whose command lines name a folder each ($0 of the shell).
  const auto sleeper = [](const fs::path& named) {
    return process::Child::start({"/bin/sh", {"-c", "sleep 30", named.string()}, {}, {}});
  };
  process::Child orphan = sleeper(work);
  process::Child spared = sleeper(lookalike);
  stop_orphans(work);
  EXPECT_TRUE(fakes::becomes_gone(orphan.pid()));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fakes::gone(spared.pid()));
  spared.kill();

  // No pkill on PATH is no failure.
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  stop_orphans(work);
}

}  // namespace
}  // namespace varnelle::ffmpeg
