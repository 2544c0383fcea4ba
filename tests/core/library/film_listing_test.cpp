/*
 * Checks what film_files reports for a film folder: which entries become rows, in what order, and
 * which recorded inputs no longer match. Each test starts from a folder holding a minimal
 * film.json, adds files, then compares rows by index. Those indexes rely on the sorted order, so
 * the names are compared first.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "core/library/film_listing.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::manifest::film_listing_test {
namespace fs = std::filesystem;
using testing::write_text;

namespace {

Film new_film() {
  auto dir = testing::temp_dir("film");
  write_text(dir / "film.json", R"({"version":1,"title":"t","stem":"t","created_at":1})");
  return Film::open(dir);
}

std::vector<std::string> names(const std::vector<FileInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

}  // namespace

TEST(FilmFiles, ListsRegularFilesOnlyInByteOrder) {
  Film film = new_film();
  // '.' (0x2E) sorts before 'a' (0x61), so "b.mp4" comes before "bad". The first two names,
  // film.json, the folder and the link get no row, and the lone 0xFF byte is listed as U+FFFD.
  for (const char* name : {".DS_Store", "x.km.tmp~", "b.mp4", "B.srt", "bad\xff.txt"}) write_text(film.path(name), "12");
  fs::create_directories(film.path("episodes"));
  fs::create_symlink(film.path("b.mp4"), film.path("link.mp4"));
  const auto rows = film_files(film);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"B.srt", "b.mp4", "bad\uFFFD.txt"}));
  EXPECT_EQ(rows[0].size_bytes, 2u);
  EXPECT_FALSE(rows[0].record);
  EXPECT_TRUE(rows[0].stale_inputs.empty());
  EXPECT_EQ(json::compact(json::Ordered(rows[0])),
            R"({"name":"B.srt","size_bytes":2,"record":null,"stale_inputs":[]})");
}

TEST(FilmFiles, ChangedAndGoneInputsAreStale) {
  Film film = new_film();
  for (const char* name : {"same", "changed", "gone"}) write_text(film.path(name), name);
  // Inputs are hashed at this call, so it must come before they are altered; the output itself
  // need not exist yet.
  film.record("out", Tool::Translate, nullptr, {"same", "changed", "gone"});
  film.record("out2", Tool::Voice, nullptr, {"changed"});
  write_text(film.path("out"), "o");
  write_text(film.path("out2"), "o");
  write_text(film.path("changed"), "different");
  fs::remove(film.path("gone"));
  const auto rows = film_files(Film::open(film.dir));
  ASSERT_EQ(names(rows), (std::vector<std::string>{"changed", "out", "out2", "same"}));
  EXPECT_EQ(rows[1].stale_inputs, (std::vector<std::string>{"changed", "gone"}));
  EXPECT_EQ(rows[2].stale_inputs, (std::vector<std::string>{"changed"}));
  ASSERT_TRUE(rows[1].record);
  EXPECT_EQ(rows[1].record->tool, Tool::Translate);
}

TEST(FilmFiles, AFolderThatCannotBeListedFails) {
  Film film = new_film();
  film.dir = film.dir / "missing";
  EXPECT_THROW(film_files(film), Error);
}

}  // namespace varnelle::manifest::film_listing_test
