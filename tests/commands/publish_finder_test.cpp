// publish_found and publish_tint through the command table: the replies as
// the Publish screen reads them, and a failure as its text.
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands {
namespace {
namespace fs = std::filesystem;

TEST(PublishFinderCommands, AnswerThroughTheTable) {
  testing::Studio studio;
  const fs::path dir = testing::temp_dir("film");
  testing::write_text(dir / "episodes" / "Film ep-01.mp4", "x");
  testing::write_text(dir / "film.thumbnail.jpg", "x");
  EXPECT_EQ(studio.text("publish_found", {{"dir", dir.string()}, {"stem", "film"}}),
            json::Ordered({{"episodes", {(dir / "episodes" / "Film ep-01.mp4").string()}},
                         {"banner", (dir / "film.thumbnail.jpg").string()}})
                .dump());
  EXPECT_EQ(studio.error("publish_found", {{"dir", (dir / "gone").string()}, {"stem", "film"}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(studio.error("publish_tint", {{"poster", (dir / "film.thumbnail.jpg").string()}}).rfind("ffmpeg failed: ", 0),
            0u);
}

}  // namespace
}  // namespace varnelle::commands
