#include "core/paid.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::paid {
namespace {

namespace fs = std::filesystem;
using varnelle::testing::read_text;
using varnelle::testing::temp_dir;
using varnelle::testing::write_text;

// The disk refuses the shelf (a file stands where its folder must be): the
// answer is held under its own name only, the next find writes it once the
// disk takes it, and nothing else is ever given it.
TEST(PaidShelf, AnAnswerTheDiskRefusesIsHeldUnderItsOwnKeyUntilItIsWritten) {
  const fs::path root = temp_dir();
  const Shelf shelf(root / "paid" / "job-1");
  const std::string asked = "reply-" + key_of(json::Value{{"language", "en"}});
  const std::string other = "reply-" + key_of(json::Value{{"language", "fr"}});
  ASSERT_NE(asked, other);

  write_text(root / "paid", "in the way");  // as a full disk, the shelf cannot be made
  EXPECT_THROW(shelf.keep(asked, "the transcript"), Error);
  EXPECT_FALSE(shelf.find(other)) << "a held answer answers only its own request";
  EXPECT_EQ(shelf.find(asked).value_or(""), "the transcript") << "held, and given back while the disk refuses it";
  EXPECT_FALSE(fs::is_directory(root / "paid"));
  // Another run of the folder that asks the same finds it held, and notes it as used.
  EXPECT_EQ(shelf.names(), std::vector<std::string>{asked});
  const Shelf reader(root / "runs" / "job-2", root / "runs" / "job-2-used");
  EXPECT_EQ(reader.find_on(shelf, asked).value_or(""), "the transcript");
  EXPECT_EQ(reader.used(), std::vector<std::string>{asked});

  fs::remove(root / "paid");  // space again
  EXPECT_TRUE(shelf.has(asked));
  EXPECT_EQ(read_text(shelf.file(asked)), "the transcript") << "written at the first look after the disk took it";
  EXPECT_FALSE(shelf.has(other));

  shelf.forget(asked);
  EXPECT_FALSE(shelf.find(asked));
}

TEST(PaidShelf, KeysNamesAndClearing) {
  // One key per question, whatever order it was put together in.
  EXPECT_EQ(key_of(json::Value{{"a", 1}, {"b", "x"}}), key_of(json::Value{{"b", "x"}, {"a", 1}}));
  EXPECT_EQ(key_of(json::Value{{"a", 1}}).size(), 32u);

  const fs::path root = temp_dir();
  const Shelf shelf(root / "shelf");
  for (const char* bad : {"", ".hidden", "a/b", "../up"}) EXPECT_THROW(shelf.file(bad), Error) << bad;

  shelf.keep("one.json", "1");
  write_text(root / "elsewhere", "x");
  const Shelf blocked(root / "elsewhere" / "shelf");
  EXPECT_THROW(blocked.keep("two.json", "2"), Error);
  shelf.clear();
  blocked.clear();
  EXPECT_FALSE(shelf.has("one.json"));
  fs::remove(root / "elsewhere");
  EXPECT_FALSE(blocked.has("two.json")) << "a cleared shelf holds nothing in memory either";
}

}  // namespace
}  // namespace varnelle::paid
