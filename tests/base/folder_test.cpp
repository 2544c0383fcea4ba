#include "base/folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

std::vector<std::string> names(const std::vector<fs::path>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Tests run as root, which reads any file whatever its permission bits. What
// makes an entry unreadable here is a symbolic link whose target is missing
// (stat: ENOENT) or that points back at itself (ELOOP): its kind cannot be
// told, as with an entry damaged or removed while the folder is read.
TEST(FolderListing, SkipsEntriesThatCannotBeReadAndGoesOn) {
  const fs::path dir = testing::temp_dir("folder");
  testing::write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link to file");
  fs::create_symlink("folder", dir / "link to folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  fs::create_symlink(dir / "ping", dir / "pong");
  fs::create_symlink(dir / "pong", dir / "ping");

  const auto listed = list_folder(dir);
  EXPECT_EQ(names(listed), (std::vector<std::string>{"file", "folder", "link to file", "link to folder"}));
  for (const auto& entry : listed) EXPECT_EQ(entry.parent_path(), dir);
  EXPECT_EQ(names(list_folder_or_empty(dir)), names(listed));
}

TEST(FolderListing, AFolderThatCannotBeOpenedIsAnErrorOrNothing) {
  const fs::path dir = testing::temp_dir("folder");
  testing::write_file(dir / "file", "x");
  EXPECT_EQ(error_text([&] { list_folder(dir / "missing"); }), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text([&] { list_folder(dir / "file"); }), "Not a directory (os error 20)");
  EXPECT_TRUE(list_folder_or_empty(dir / "missing").empty());
  EXPECT_TRUE(list_folder(testing::temp_dir("empty")).empty());
}

}  // namespace
}  // namespace varnelle
