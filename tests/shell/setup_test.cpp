/*
 * Checks which folder open_media_scope hands to the shell, using a fake shell that records the
 * folders and can refuse them. The folder comes from library_dir in settings.json, or is
 * Movies/Varnelle under the home when no settings were written. Neither a refusal nor a missing
 * configuration folder may stop the call.
 */
#ifdef VARNELLE_SHELL_TESTS
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/fake_shell.hpp"
#include "support/temp_home.hpp"

namespace varnelle::app {
namespace {
namespace fs = std::filesystem;

TEST(SetupMediaScope, OpensTheLibraryFolderOfTheSettings) {
  varnelle::testing::FakeApp fake;
  open_media_scope(fake.app);
  ASSERT_EQ(fake.shell.media().size(), 1u);
  EXPECT_EQ(fake.shell.media()[0], varnelle::testing::home() / "Movies" / "Varnelle");

  fs::path chosen = varnelle::testing::temp_dir("library");
  fs::path config = fake.shell.config_dir();
  fs::create_directories(config);
  // The temporary stream closes at the end of this statement, so the settings are fully on disk
  // before the next call reads them.
  std::ofstream(config / "settings.json") << nlohmann::json{{"library_dir", chosen.string()}}.dump();
  open_media_scope(fake.app);
  EXPECT_EQ(fake.shell.media().back(), chosen);
}

TEST(SetupMediaScope, ARefusalIsPrintedAndTheStartGoesOn) {
  varnelle::testing::FakeApp fake;
  fake.shell.refuse_media = "the folder is gone";
  ::testing::internal::CaptureStderr();
  open_media_scope(fake.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "asset scope: the folder is gone\n");

  // With the refusal lifted, the silence and the empty list below come from the missing
  // configuration folder alone.
  fake.shell.refuse_media.reset();
  fake.shell.no_config = true;  // no configuration folder: skipped without a word
  ::testing::internal::CaptureStderr();
  open_media_scope(fake.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fake.shell.media().empty());
}

}  // namespace
}  // namespace varnelle::app
#endif
