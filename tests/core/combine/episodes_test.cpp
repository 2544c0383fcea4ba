/*
 * Checks how a film is cut into numbered episode files and how an earlier cut in the same folder
 * is replaced. The title is cleaned into a name, ffmpeg writes the pieces into a scratch folder
 * beside the episodes folder, and they take the place of the earlier episodes only when the cut
 * has worked. A failure must leave the earlier episodes as they were. Some tests run the real
 * ffmpeg on small clips; others put a shell script in its place through VARNELLE_BIN_DIR, to read
 * its arguments or make it fail.
 */
#include "core/combine/episodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.hpp"
#include "core/media/probe.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::combine {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;

// Keeps the order it is given and does not sort, because several tests use it to check the order
// in which episodes returns its files.
std::vector<std::string> names(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.filename().string());
  return out;
}

// The names in `dir`, in byte order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives entries in no set order, so they are sorted before tests compare
  // them with a fixed list. In byte order a leading dot comes before letters, which puts scratch
  // folders ahead of "episodes".
  std::sort(out.begin(), out.end());
  return out;
}

// The episode files in `dir`.
std::vector<fs::path> episodes_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_episode_file(e.path())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CombineEpisodes, NamesEpisodesAfterTheCleanedTitle) {
  struct Case { std::string title, name; };
  const Case cases[] = {
      {"  My: Film?  ", "My Film"},
      {"50% Off", "50% Off"},
      {"a\tb\x01" "c\xC2\x85" "d", "a b c d"},
      {"<A|B>*\"C\"", "A B C"},
      {"...", ""},
      {" / \\ ", ""},
      {".hidden", "hidden"},
      {"...  x", " x"},
  };
  // Forbidden and control characters turn into spaces and runs of spaces shrink to one, so
  // "<A|B>*" and a quoted C give "A B C". Leading dots go last: "...  x" becomes "... x" and then
  // " x", with its space kept. A title of dots or slashes alone gives an empty name. The literals
  // are split after \x01 and \x85 because the c and d that follow would be read as hex digits.
  for (const auto& c : cases) EXPECT_EQ(episode_name(c.title), c.name) << c.title;
}

TEST(CombineEpisodes, KnowsEpisodeFilesByTheirNamesAlone) {
  struct Case { const char* name; bool episode; };
  const Case cases[] = {
      {"Old ep-07.mp4", true},     {"Film.ep3.mp4", true},     {"x ep-12.mp4", true},
      {"Film ep-.mp4", false},     {"Film ep-01.mov", false},  {"Film EP-01.mp4", false},
      {"notes.mp4", false},        {"ep-01.mp4", false},       {"Film ep-01.MP4", false},
  };
  // No such files exist, so the answer rests on the name alone. It needs something before a
  // lower-case "ep", digits after it and a lower-case ".mp4"; the hyphen may be absent, as in
  // "Film.ep3.mp4". These names decide what a new cut deletes, so a looser rule would remove the
  // user's own files.
  for (const auto& c : cases) EXPECT_EQ(is_episode_file(c.name), c.episode) << c.name;
}

TEST(CombineEpisodes, CutsAFilmAfterClearingEarlierEpisodes) {
  const fs::path dir = testing::temp_dir("film");
  const fs::path video = dir / "film.mp4";
  ASSERT_TRUE(testing::make_clip(video, 64, 48, 3));
  const fs::path out = dir / "episodes";
  const std::vector<std::string> kept{"Film ep-.mp4", "Film ep-01.mov", "Film EP-01.mp4", "notes.mp4", "ep-01.mp4"};
  for (const auto& name : kept) testing::write_file(out / name, "keep");
  for (const char* name : {"Old ep-07.mp4", "Film.ep3.mp4", "x ep-12.mp4"}) testing::write_file(out / name, "old");

  const auto cut = episodes(video, 1, out, "  My: Film?  ");
  // At least two and not exactly three, although the clip lasts 3 s: streams are copied, not
  // encoded again, so a cut can fall only on a key frame and pieces may be longer than the second
  // asked for.
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(names(cut)[0], "My Film ep-01.mp4");
  EXPECT_EQ(names(cut)[1], "My Film ep-02.mp4");
  for (const auto& path : cut) EXPECT_GT(ffmpeg::probe(path).duration_s, 0);
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(out / name)) << name;
  for (const char* name : {"Old ep-07.mp4", "Film.ep3.mp4", "x ep-12.mp4"}) EXPECT_FALSE(fs::exists(out / name)) << name;

  // The title "..." cleans to an empty name. That must be refused before the output folder is made
  // or any earlier episode is removed.
  EXPECT_EQ(error_text([&] { episodes(video, 1, dir / "none", "..."); }), "The film needs a title to name its episodes.");
  EXPECT_FALSE(fs::exists(dir / "none")) << "nothing is touched";
}

TEST(CombineEpisodes, HandsFfmpegItsExactArgumentsAndSortsByName) {
  const fs::path out = testing::temp_dir("film") / "episodes";
  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  const fs::path args = bin / "args";
  // Writes its episodes where its pattern (the last argument) points.
  fakes::write_program(bin, "ffmpeg",
                       "printf '%s|' \"$@\" > '" + args.string() + "'; for a; do last=$a; done; "
                       "cd \"$(dirname \"$last\")\" && touch 'Film ep-10.mp4' 'Film ep-100.mp4' 'Film ep-11.mp4' 'Film ep-09.mp4'");
  testing::write_file(out / "50% Off ep-01.mp4", "an earlier cut");
  // The script touches its files out of order, so the order here is the work of episodes. It is by
  // bytes, not by number: "ep-10." comes before "ep-100" because a dot sorts below 0, and "ep-100"
  // before "ep-11".
  EXPECT_EQ(names(episodes("/films/in.mp4", 600, out, "50% Off")),
            (std::vector<std::string>{"Film ep-09.mp4", "Film ep-10.mp4", "Film ep-100.mp4", "Film ep-11.mp4"}));
  const std::string given = fakes::slurp(args);
  const std::string fixed = "-nostdin|-v|error|-y|-i|/films/in.mp4|-map|0|-c|copy|-f|segment|-segment_time|600|"
                            "-segment_start_number|1|-reset_timestamps|1|-segment_format|mp4|";
  ASSERT_TRUE(given.starts_with(fixed)) << given;
  // The script ends every argument with a bar, the last one too. The pattern is therefore what
  // follows the fixed part, less one character for that final bar.
  const fs::path pattern = given.substr(fixed.size(), given.size() - fixed.size() - 1);
  // ffmpeg reads the output name as a pattern in which % begins a number field. The title's own %
  // is doubled to stay a plain character, and %02d gives 01, 02 and so on.
  EXPECT_EQ(pattern.filename(), "50%% Off ep-%02d.mp4");
  EXPECT_EQ(pattern.parent_path().parent_path(), out.parent_path()) << "cut beside the episodes folder";
  EXPECT_TRUE(pattern.parent_path().filename().string().starts_with(".episodes.cut-")) << pattern;

  // A failed cut, or one that made nothing, leaves the earlier cut and nothing else.
  const std::vector<std::string> earlier = names(episodes_in(out));
  fakes::write_program(bin, "ffmpeg", "printf '\\n  broken \\n' >&2; exit 1");
  EXPECT_EQ(error_text([&] { episodes("/films/in.mp4", 600, out, "Film"); }), "ffmpeg failed: broken");
  EXPECT_EQ(names(episodes_in(out)), earlier);
  // An exit status of 0 is not enough: a run that leaves no episode counts as a failure too, or
  // the earlier cut would be cleared with nothing to replace it.
  fakes::write_program(bin, "ffmpeg", "exit 0");
  EXPECT_EQ(error_text([&] { episodes("/films/in.mp4", 600, out, "Film"); }),
            "ffmpeg finished without writing the episodes.");
  EXPECT_EQ(names(episodes_in(out)), earlier);
  EXPECT_EQ(entries(out.parent_path()), std::vector<std::string>{"episodes"}) << "no half-made cut is left";
}

TEST(CombineEpisodes, RemovesCutsThatKilledWritersLeftAndKeepsOnesAtWork) {
  const fs::path dir = testing::temp_dir("film");
  const fs::path out = dir / "episodes";
  testing::write_file(dir / ".episodes.cut-Ab12Cd" / "Film ep-01.mp4", "half a cut");
  testing::write_file(dir / ".extras.cut-Ab12Cd" / "Film ep-01.mp4", "another folder's cut");
  // Shares its name prefix with the abandoned folder above but is still held by a live object, so
  // it must survive the clean-up. The .extras folder must survive as well, since its prefix
  // belongs to another output folder.
  const ScratchFolder cutting(dir / ".episodes.cut-");  // another cut, at work
  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  fakes::write_program(bin, "ffmpeg", "for a; do last=$a; done; cd \"$(dirname \"$last\")\" && touch 'Film ep-01.mp4'");

  EXPECT_EQ(names(episodes("/films/in.mp4", 600, out, "Film")), std::vector<std::string>{"Film ep-01.mp4"});
  EXPECT_EQ(entries(dir), (std::vector<std::string>{cutting.path.filename().string(), ".extras.cut-Ab12Cd", "episodes"}));
}

// Folders take the source's title, so a "%" in the film's folder is ordinary.
TEST(CombineEpisodes, KeepsTheEarlierCutUntilTheNewOneIsWhole) {
  const fs::path film = testing::temp_dir("films") / "50% Off";
  const fs::path out = film / "episodes";
  for (const char* name : {"Old ep-01.mp4", "Old ep-02.mp4"}) testing::write_file(out / name, "earlier");

  testing::write_file(film / "broken.mp4", "not a video");
  // Only the start is compared, because the rest is the real ffmpeg's own wording. The checks
  // below then look at names and contents, so an earlier episode that was overwritten in place
  // would be noticed too.
  EXPECT_TRUE(error_text([&] { episodes(film / "broken.mp4", 1, out, "50% Off"); }).starts_with("ffmpeg failed: "));
  EXPECT_EQ(entries(out), (std::vector<std::string>{"Old ep-01.mp4", "Old ep-02.mp4"}));
  EXPECT_EQ(testing::read_file(out / "Old ep-01.mp4"), "earlier");

  ASSERT_TRUE(testing::make_clip(film / "film.mp4", 64, 48, 3));
  const auto cut = episodes(film / "film.mp4", 1, out, "50% Off");
  ASSERT_GE(cut.size(), 2u);
  EXPECT_EQ(names(cut)[0], "50% Off ep-01.mp4");
  for (const auto& path : cut) EXPECT_GT(ffmpeg::probe(path).duration_s, 0);
  EXPECT_EQ(entries(out), names(cut)) << "the earlier episodes went once the new ones were in";
  // The scratch folder would be listed here if it were left behind, because it is made in the
  // film's folder and not in the episodes folder.
  EXPECT_EQ(entries(film), (std::vector<std::string>{"broken.mp4", "episodes", "film.mp4"}));
}

}  // namespace
}  // namespace varnelle::combine
