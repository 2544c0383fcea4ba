/*
 * Checks the library: how titles become slugs, how films are listed, how a free folder name is
 * found, and how create_film brings a file in. An import takes the title and stem from the file
 * name, picks a folder that unique_dir would give, links or copies the file into it and saves a
 * manifest. Most tests import into a temporary folder and then look at both the returned Film and
 * the disk. The media cases need make_video to succeed first, so they stop at once if it does not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.hpp"
#include "core/library/library.hpp"
#include "support/file_limit.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/other_volume.hpp"
#include "support/temp_home.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

namespace {

// The title goes into the JSON unescaped, so it must hold no quotes or backslashes.
void write_manifest(const fs::path& dir, const std::string& title, std::uint64_t created_at) {
  write_text(dir / "film.json", R"({"version":1,"title":")" + title + R"(","stem":"s","created_at":)" +
                                    std::to_string(created_at) + "}");
}

// Two paths on one volume with the same inode are the same file, which is how a hard link is told
// from a copy. If stat fails the result is 0, because the struct starts zeroed.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

}  // namespace

TEST(LibrarySlug, NamesFilesFromTitles) {
  struct Case { const char* text; const char* slug; };
  // Runs of separators give a single hyphen and none is left at either end, so a text with nothing
  // else falls back to "film". The last Σ of ΣΑΣ becomes σ, not the word-final ς, because each
  // character is lowered without looking at its neighbours.
  const Case cases[] = {
      {"  Hello,  World!  ", "hello-world"},
      {"Ça va__bien", "ça-va-bien"},
      {"***", "film"},
      {"", "film"},
      {"ភាពយន្ត ខ្មែរ", "ភាពយន្ត-ខ្មែរ"},
      {"ẞtraße\u00A0NIGHT\u2003ΣΑΣ", "ßtraße-night-σασ"},  // full lower case, per character
      {"a\x7F\xC2\x85" "b—c", "a-b—c"},                           // controls separate; a dash outside ASCII does not
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.text), c.slug) << c.text;
}

TEST(LibraryListing, NewestFirstThenTitleAndOnlyFilms) {
  auto lib = testing::temp_dir("lib");
  write_manifest(lib / "b", "b", 100);
  write_manifest(lib / "a", "a", 100);
  write_manifest(lib / "new", "new", 200);
  // A film.json that does not parse, a folder without one and a plain file are skipped quietly;
  // one bad folder must not hide the other films.
  write_text(lib / "broken/film.json", "{");
  fs::create_directories(lib / "empty");
  write_text(lib / "plain", "x");
  std::vector<std::string> titles;
  for (const auto& f : list_films(lib)) titles.push_back(f.manifest.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"new", "a", "b"}));
  // A library folder that does not exist yet lists as empty instead of failing.
  EXPECT_TRUE(list_films(lib / "missing").empty());
}

TEST(LibraryListing, UniqueDirSkipsWhateverExists) {
  auto lib = testing::temp_dir("lib");
  EXPECT_EQ(unique_dir(lib, "Dune"), lib / "Dune");
  fs::create_directories(lib / "Dune");
  // The first candidate has no number and the next one ends in 2. With both taken, by a folder and
  // by a file, the answer is "Dune 3".
  write_text(lib / "Dune 2", "a plain file counts too");
  EXPECT_EQ(unique_dir(lib, "Dune"), lib / "Dune 3");
  // A link takes its name wherever it leads: to a disk not plugged in, or to itself.
  fs::create_symlink("/unplugged/Dune 3", lib / "Dune 3");
  // A check that follows links would call these names free, or fail on the loop, so the link
  // itself has to count as taken.
  fs::create_symlink(lib / "Dune 4", lib / "Dune 4");
  EXPECT_EQ(unique_dir(lib, "Dune"), lib / "Dune 5");
}

TEST(LibraryListing, LeavesOutAFolderWhoseNameIsNotUtf8) {
  auto lib = testing::temp_dir("lib");
  // 0xE9 followed by 'l' is not valid UTF-8. This film is the newer one and would come first if it
  // were listed.
  write_manifest(lib / "Am\xE9lie", "Amelie", 200);
  write_manifest(lib / "Dune", "Dune", 100);
  const auto films = list_films(lib);
  ASSERT_EQ(films.size(), 1u);
  EXPECT_EQ(films[0].dir, lib / "Dune");
}

TEST(LibraryImport, MakesTheFolderTheLinkedFileAndTheManifest) {
  auto lib = testing::temp_dir("lib") / "library";  // made by the import
  auto src = testing::temp_dir("src") / "My Film.mp4";
  ASSERT_TRUE(testing::make_video(src));

  // The library folder does not exist at this point. The source and the library must share a
  // volume for the hard link checked below.
  Film first = create_film(lib, src);
  EXPECT_EQ(first.dir, lib / "My Film");
  EXPECT_EQ(inode(first.dir / "my-film.mp4"), inode(src)) << "hard link, not a copy";
  Film saved = Film::open(first.dir);
  EXPECT_EQ(saved.manifest.version, 1u);
  EXPECT_EQ(saved.manifest.title, "My Film");
  EXPECT_EQ(saved.manifest.stem, "my-film");
  EXPECT_EQ(saved.manifest.source, "my-film.mp4");
  ASSERT_TRUE(saved.manifest.facts);
  // The facts are read back from disk, so this also shows that they survive a save.
  EXPECT_EQ(saved.manifest.facts->width, 64u);
  EXPECT_GT(saved.manifest.created_at, 1700000000u);
  ASSERT_EQ(saved.manifest.files.size(), 1u);
  const FileRecord& r = saved.manifest.files.at("my-film.mp4");
  EXPECT_EQ(r.tool, Tool::Imported);
  EXPECT_TRUE(r.settings.is_null());
  EXPECT_TRUE(r.inputs.empty());

  // Importing the same file again makes a second film. Only the folder name gets the number; the
  // title and the file name stay as they were.
  Film second = create_film(lib, src);
  EXPECT_EQ(second.dir, lib / "My Film 2");
  EXPECT_EQ(Film::open(second.dir).manifest.title, "My Film");
  EXPECT_TRUE(fs::exists(second.dir / "my-film.mp4"));
}

TEST(LibraryImport, TitlesAndNamesFromTheFileName) {
  struct Case { const char* file; bool media; const char* folder; const char* stem; const char* name; };
  // The title is the part before the first dot, with leading spaces dropped. The stem is its slug,
  // and the file name is the stem plus the rest in lower case, so "Interview.EN.MKV" becomes
  // interview.en.mkv. A name without a dot still gets one at the end. When the result would clash
  // with a name a step writes, only the last extension is kept, as in harbour-talk.mp4; if that
  // still clashes, as film.json does, "-imported" is added to the stem in the file name.
  const Case cases[] = {
      {"Interview.EN.MKV", true, "Interview", "interview", "interview.en.mkv"},
      {"ភាពយន្ត ខ្មែរ.mp4", true, "ភាពយន្ត ខ្មែរ", "ភាពយន្ត-ខ្មែរ", "ភាពយន្ត-ខ្មែរ.mp4"},
      {" Ça Va .Été.MOV", true, "Ça Va ", "ça-va", "ça-va.été.mov"},
      {"notes", false, "notes", "notes", "notes."},
      // Never a name a step writes: the rest of the title goes, and then the stem is marked.
      {"Harbour Talk.km.mp4", true, "Harbour Talk", "harbour-talk", "harbour-talk.mp4"},
      {"Clip.KM.Sample.mp4", true, "Clip", "clip", "clip.mp4"},
      {"Talk.km.S1.wav", true, "Talk", "talk", "talk.wav"},
      {"Cover.thumbnail.jpg", false, "Cover", "cover", "cover.jpg"},
      {"Cues.en.speakers.json", false, "Cues", "cues", "cues.json"},
      {"film.json", false, "film", "film", "film-imported.json"},
      {"glossary.json", false, "glossary", "glossary", "glossary-imported.json"},
      // A subtitle file dropped to be translated or voiced is that very file.
      {"Dialogue.EN.srt", false, "Dialogue", "dialogue", "dialogue.en.srt"},
      {"Lines.km.srt", false, "Lines", "lines", "lines.km.srt"},
  };
  // All cases share this library, so each needs a title of its own; a repeated one would land in a
  // folder with a number.
  auto lib = testing::temp_dir("lib");
  const auto video = testing::temp_dir("made") / "v.mkv";
  ASSERT_TRUE(testing::make_video(video));
  for (const auto& c : cases) {
    auto src = testing::temp_dir("src") / c.file;
    if (c.media) {
      fs::copy_file(video, src);
    } else {
      write_text(src, "plain text");
    }
    Film film = create_film(lib, src);
    EXPECT_EQ(film.dir, lib / c.folder) << c.file;
    EXPECT_EQ(film.manifest.title, c.folder) << c.file;
    EXPECT_EQ(film.manifest.stem, c.stem) << c.file;
    EXPECT_TRUE(fs::is_regular_file(film.dir / c.name)) << c.file;
    // A new film has one record, so the first key is the name of the imported file.
    EXPECT_EQ(film.manifest.files.begin()->first, c.name) << c.file;
    // Only files that really hold a video get a source and facts. The .jpg and .json cases hold
    // plain text and get neither, yet they are still imported.
    EXPECT_EQ(film.manifest.source.has_value(), c.media) << c.file;
    EXPECT_EQ(film.manifest.facts.has_value(), c.media) << c.file;
  }
}

TEST(LibraryImport, RefusesWhatIsNotAFileAndFollowsLinks) {
  auto lib = testing::temp_dir("lib");
  auto folder = testing::temp_dir("a folder.mp4");
  try {
    create_film(lib, folder);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), folder.string() + " is not a file.");
  }
  // The refusal has to come before any folder is made, or a failed import would leave an empty
  // film folder.
  EXPECT_TRUE(fs::is_empty(lib));

  auto real = testing::temp_dir("src") / "clip.mp4";
  ASSERT_TRUE(testing::make_video(real));
  auto link = testing::temp_dir("links") / "Linked.mp4";
  fs::create_symlink(real, link);
  Film film = create_film(lib, link);
  // symlink_status does not follow links, so this fails if the link itself was carried over. The
  // name comes from the link, linked.mp4, not from clip.mp4 behind it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(film.dir / "linked.mp4")));
}

// A library beside a link that leads nowhere imports under the next name; the
// import never waits on a name it can never have.
TEST(LibraryImport, TakesTheNextNameBesideALinkThatLeadsNowhere) {
  auto lib = testing::temp_dir("lib");
  fs::create_symlink("/unplugged/Dune", lib / "Dune");
  fs::create_symlink(lib / "Dune 2", lib / "Dune 2");
  // A fatal check on purpose: if unique_dir answered wrongly, the test stops here instead of
  // hanging in create_film.
  ASSERT_EQ(unique_dir(lib, "Dune"), lib / "Dune 3") << "else the import below would never end";
  auto src = testing::temp_dir("src") / "Dune.txt";
  write_text(src, "notes");
  EXPECT_EQ(create_film(lib, src).dir, lib / "Dune 3");
}

// A copy across volumes that the disk cuts off fails with the system's own
// reason (not an i/o error) and leaves no part of the file under its name.
TEST(LibraryImport, ACopyCutOffLeavesNoFileAndSaysWhy) {
  // Another file system: no hard link, a copy.
  const testing::OtherVolume volume("import");
  if (!volume.made()) GTEST_SKIP() << "no /dev/shm";
  const fs::path& shm = volume.dir;
  const std::string whole(200'000, 'n');
  write_text(shm / "Notes.txt", whole);
  auto lib = testing::temp_dir("lib");

  // The limit of 65536 bytes is less than the 200000 to be copied, so the copy breaks off partway.
  EXPECT_EQ(testing::error_text_within(64 * 1024, [&] { create_film(lib, shm / "Notes.txt"); }),
            "File too large (os error 27)");
  // The film folder remains, but with no partial file and no manifest in it. is_empty would throw
  // if the folder were missing.
  EXPECT_TRUE(fs::is_empty(lib / "Notes"));

  const Film film = create_film(lib, shm / "Notes.txt");
  // The path goes through film.dir because a folder called Notes already exists by now. Comparing
  // inside EXPECT_TRUE keeps 200000 characters out of a failure message.
  EXPECT_TRUE(read_text(film.dir / "notes.txt") == whole) << "a whole copy";
}

}  // namespace varnelle::manifest
