/*
 * Builds small film libraries in temporary folders, searches them and compares the hits and their
 * order. A library is a folder of film folders, made of a film.json and subtitle files that the
 * helpers write as plain text. The hits are then flattened to short strings, so that one list
 * comparison checks what was found, in what order and where the limit cut in. The films are
 * expected newest first by created_at, with a film's title hit ahead of its cues.
 */
#include <gtest/gtest.h>

#include "core/library/search.hpp"
#include "support/files.hpp"
#include "support/subtitle_files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;
using testing::write_text;

namespace {

// The title serves as folder name and, unescaped, as JSON text, so it must hold no quote,
// backslash or slash. created_at decides where the film comes in the hits.
fs::path add_film(const fs::path& lib, const std::string& title, int created_at) {
  const fs::path dir = lib / title;
  write_text(dir / "film.json", R"({"version":1,"title":")" + title + R"(","stem":"s","created_at":)" +
                                    std::to_string(created_at) + "}");
  return dir;
}

// Cue n starts at n seconds and lasts half a second, so cue 1 starts at 1000 ms. The number is
// pasted after a single 0, which keeps the times well formed for up to nine cues.
std::string srt(std::initializer_list<const char*> texts) {
  std::string out;
  int n = 1;
  for (const char* t : texts) {
    out += std::to_string(n) + "\n00:00:0" + std::to_string(n) + ",000 --> 00:00:0" + std::to_string(n) +
           ",500\n" + t + "\n\n";
    ++n;
  }
  return out;
}

// "<file>#<n>" for a cue hit, the title for a title hit.
std::vector<std::string> found(const fs::path& lib, const char* query, std::size_t limit = 200) {
  std::vector<std::string> out;
  // A hit with a file must also carry a cue number, since n is read without a check.
  for (const auto& h : search(lib, query, limit)) out.push_back(h.file ? *h.file + "#" + std::to_string(*h.n) : h.title);
  return out;
}

using List = std::vector<std::string>;

}  // namespace

TEST(LibrarySearch, FindsTitlesThenCuesInFileOrder) {
  auto lib = testing::temp_dir("lib");
  auto dune = add_film(lib, "DUNE Part Two", 200);
  write_text(dune / "b.km.srt", srt({"The End.", "nothing"}));
  write_text(dune / "A.en.srt", srt({"See you at the weekend", "[S2] the end"}));
  // None of the next three may give a hit: an upper-case extension, a further extension after
  // .srt, and a folder whose name ends in .srt.
  write_text(dune / "x.SRT", srt({"the end"}));
  write_text(dune / "x.srt.bak", srt({"the end"}));
  fs::create_directories(dune / "folder.srt");
  auto older = add_film(lib, "Older", 100);
  // Two matches within one cue still make one hit, o.srt#1.
  write_text(older / "o.srt", srt({"END of the END"}));

  struct Case { const char* query; List hits; };
  // The words of a query must meet in one text: "two end" finds nothing, because "two" is in the
  // title and "end" is in the cues. A query of white space alone, the wide U+3000 space included,
  // finds nothing either.
  const Case cases[] = {
      {" \t\u3000 ", {}},
      {"dune", {"DUNE Part Two"}},
      {"end", {"A.en.srt#1", "A.en.srt#2", "b.km.srt#1", "o.srt#1"}},
      {"END THE", {"A.en.srt#1", "A.en.srt#2", "b.km.srt#1", "o.srt#1"}},  // any order, substrings
      {"s2", {}},  // the speaker tag is not part of the text
      {"two end", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(lib, c.query), c.hits) << c.query;

  const auto title_hit = search(lib, "dune", 200).at(0);
  // A title hit keeps the cue keys and sets them to null, and its text repeats the title.
  EXPECT_EQ(json::compact(json::Ordered(title_hit)),
            R"({"dir":")" + dune.string() +
                R"(","title":"DUNE Part Two","file":null,"n":null,"start_ms":null,"text":"DUNE Part Two"})");
  const auto cue_hit = search(lib, "weekend", 200).at(0);
  EXPECT_EQ(cue_hit.start_ms, 1000u);
  EXPECT_EQ(cue_hit.text, "See you at the weekend");
  EXPECT_EQ(cue_hit.title, "DUNE Part Two");
}

TEST(LibrarySearch, ReadsOtherToolsFilesAsTheTranscriptDoes) {
  auto lib = testing::temp_dir("lib");
  const auto film = add_film(lib, "Film", 1);
  const auto files = testing::subtitle_files();
  List first_cues, second_cues;
  // Hits are expected in index order. Under a plain name sort 10.srt would come before 2.srt, so
  // this numbering suits up to ten files.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = std::to_string(i) + ".srt";
    write_text(film / name, files[i].bytes);
    first_cues.push_back(name + "#1");
    second_cues.push_back(name + "#2");
  }
  EXPECT_EQ(found(lib, "ZANZIBAR 😀"), first_cues);
  EXPECT_EQ(found(lib, "night"), second_cues);
  const auto replaced = search(lib, "\uFFFD", 200);
  ASSERT_EQ(replaced.size(), 1u) << "only the file with a byte that is not UTF-8";
  EXPECT_EQ(replaced[0].text, "Good \uFFFD night");
}

TEST(LibrarySearch, TheLimitStopsAtTheNextMatchingCueOnly) {
  auto lib = testing::temp_dir("lib");
  write_text(add_film(lib, "Talk", 300) / "a.srt", srt({"word", "word", "word"}));
  add_film(lib, "word one", 200);
  add_film(lib, "word two", 100);
  // The limit is tested when a matching cue turns up, and title hits pass it by. With limit 0,
  // "talk" still gives its title, while "word" ends at Talk's first cue, before the title "word
  // one" is reached.
  struct Case { std::size_t limit; const char* query; List hits; };
  const Case cases[] = {
      {2, "word", {"a.srt#1", "a.srt#2"}},
      {0, "word", {}},
      {0, "talk", {"Talk"}},
      {1, "word", {"a.srt#1"}},
      {1, "word t", {"word two"}},
      {0, "one", {"word one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(lib, c.query, c.limit), c.hits) << c.query << " / " << c.limit;

  auto titles = testing::temp_dir("titles");
  add_film(titles, "Dune", 2);
  add_film(titles, "Dune Two", 1);
  // Two title hits come back under a limit of 1, since no cue matched to end the search.
  EXPECT_EQ(found(titles, "dune", 1), (List{"Dune", "Dune Two"}));
}

TEST(LibrarySearch, LowersWithTheFullMappingNotCaseFolding) {
  auto lib = testing::temp_dir("lib");
  write_text(add_film(lib, "ÉTÉ", 1) / "a.srt",
             srt({"ភាពយន្ត ខ្មែរ ល្អ", "Straße", "STRASSE", "ΟΔΟΣ ΚΑΙ", "Un été chaud", "300 \u212Aelvin", "D\u0130Z",
                  "A@Z[a`z{A@Z[a`z{A@Z[a`z{"}));
  struct Case { const char* query; List hits; };
  const Case cases[] = {
      {"ខ្មែរ", {"a.srt#1"}},
      {"STRAẞE", {"a.srt#2"}},   // ẞ lowers to ß, so STRASSE does not match
      {"strasse", {"a.srt#3"}},  // and ß is not ss
      {"ΟΔΟΣ", {"a.srt#4"}},     // final sigma on both sides
      {"été", {"ÉTÉ", "a.srt#5"}},
      {"KELVIN", {"a.srt#6"}},  // the Kelvin sign lowers to an ASCII "k"
      {"di", {"a.srt#7"}},      // İ lowers to "i" and a combining dot
      {"a@z[a`z{a@z[a`z{a@z[a`z{", {"a.srt#8"}},  // only A to Z change, whatever bytes surround them
  };
  for (const auto& c : cases) EXPECT_EQ(found(lib, c.query), c.hits) << c.query;
}

// Films are searched side by side; the hits still come film by film and the
// limit still ends the search at the same cue.
TEST(ConcurrentLibrarySearch, HitsComeFilmByFilmUpToTheLimit) {
  auto lib = testing::temp_dir("lib");
  // Film f is named F(100 + f) and dated to match, so F123 comes first and F100 last. 24 films of
  // three cues make 72 hits.
  for (int f = 0; f < 24; ++f) write_text(add_film(lib, "F" + std::to_string(100 + f), 100 + f) / "a.srt", srt({"x", "x", "x"}));
  // 31 ends inside a film: ten films give 30 hits and the eleventh adds one.
  for (std::size_t limit : {0u, 31u, 72u, 500u}) {
    const auto hits = search(lib, "x", limit);
    ASSERT_EQ(hits.size(), std::min<std::size_t>(limit, 72)) << limit;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // Three hits per film: hit 30 belongs to F113, as 123 - 30 / 3, and is its cue 1, as 30 % 3
      // + 1.
      EXPECT_EQ(hits[i].title, "F" + std::to_string(123 - i / 3)) << i;
      EXPECT_EQ(hits[i].n, i % 3 + 1) << i;
    }
  }
}

TEST(LibrarySearch, NoLibraryNoHits) { EXPECT_TRUE(search(testing::temp_dir("x") / "missing", "a", 5).empty()); }

}  // namespace varnelle::manifest
