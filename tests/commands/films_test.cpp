/*
 * Runs the film and search commands against a library in a temp folder and checks their JSON
 * replies. A test writes film.json, subtitle files and perhaps .work/chain.json by hand, then asks
 * through ok for a parsed reply, through error for a refusal's text, or through call where the
 * exact text matters. Several tests change the disk or the running state between two calls, so the
 * order of writing, recording and listing is part of what they check.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file_cache.hpp"
#include "commands/call.hpp"
#include "core/chain/film_view.hpp"
#include "core/library/manifest.hpp"
#include "core/settings.hpp"
#include "fakes/fake_shell.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::films_test {
namespace fs = std::filesystem;
using testing::call;
using testing::write_text;

namespace {

struct Library : testing::LibraryApp {
  Library() : LibraryApp(testing::temp_dir("lib") / "Films") {}  // made by the first import
};

}  // namespace

TEST(FilmsCommands, ImportListAndShowWhatIsInTheFolder) {
  Library lib;
  EXPECT_EQ(lib.ok("list_films"), json::Value::array()) << "no library folder yet";

  // The capitals and the space matter: the folder and the title keep "Night Walk", while the stem
  // and the copied file become "night-walk".
  const auto video = testing::temp_dir("src") / "Night Walk.mp4";
  ASSERT_TRUE(testing::make_video(video));
  const auto created = call(lib.fake.app, "create_film", {{"path", video.string()}});
  ASSERT_TRUE(created.ok) << created.json;
  const std::string dir = (lib.dir / "Night Walk").string();
  // Finding the prefix at position 0 means the reply starts with it. The raw text is compared so
  // that key order counts, and it stops before the duration, which depends on the generated video.
  EXPECT_EQ(created.json.rfind(R"({"dir":")" + dir + R"(","version":1,"title":"Night Walk","stem":"night-walk",)"
                               R"("source":"night-walk.mp4","facts":{"duration_s":)", 0), 0u)
      << created.json;
  const auto view = json::parse(created.json);
  ASSERT_TRUE(view["files"].is_array());
  ASSERT_EQ(view["files"].size(), 1u);
  EXPECT_EQ(view["files"][0]["name"], "night-walk.mp4");
  EXPECT_EQ(view["files"][0]["record"]["tool"], "imported");
  EXPECT_EQ(view["files"][0]["stale_inputs"], json::Value::array());
  EXPECT_TRUE(view["chain"].is_null());
  EXPECT_FALSE(view.contains("files") && view["files"].is_object());

  // A saved full dub is shown; a recorded file that was deleted is not.
  write_text(fs::path(dir) / ".work/chain.json",
             R"({"state":{"state":"paused","step":"voice"},"speakers_checked":true,"updated_at":3})");
  fs::remove(fs::path(dir) / "night-walk.mp4");
  const auto listed = lib.ok("list_films");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["files"], json::Value::array());
  EXPECT_EQ(listed[0]["chain"]["state"], (json::Value{{"state", "paused"}, {"step", "voice"}}));

  const auto folder = testing::temp_dir("a folder");
  EXPECT_EQ(lib.error("create_film", {{"path", folder.string()}}), folder.string() + " is not a file.");
  EXPECT_EQ(lib.error("create_film", json::Value::object()),
            "invalid args `path` for command `create_film`: command create_film missing required key path");
}

// What one listing read is kept for the next (here however recent the files
// are), yet a change made behind its back shows in the very next reply, which
// is the one a fresh look at the film gives.
TEST(FilmsCommands, ListSeesEveryChangeMadeBehindWhatItKept) {
  ::setenv("VARNELLE_FILE_SETTLE_MS", "0", 1);
  Library lib;
  const fs::path dir = lib.dir / "F";
  write_text(dir / "film.json", R"({"version":1,"title":"Aaa","stem":"f","created_at":1})");
  write_text(dir / "f.en.srt", "one");
  write_text(dir / "f.km.srt", "km");
  // Recording f.en.srt as the input of f.km.srt is what lets a later edit of the first mark the
  // second as stale.
  manifest::Film::open(dir).record("f.km.srt", Tool::Translate, json::Value{{"engine", "x"}}, {"f.en.srt"});
  const auto list = [&] { return call(lib.fake.app, "list_films", json::Value::object()).json; };
  // The expected reply: the film opened anew, its view put in brackets as a list of one. It
  // matches list_films only while the library holds a single film.
  const auto fresh = [&] { return "[" + json::compact(json::Ordered(chain::view(manifest::Film::open(dir)))) + "]"; };
  const auto first = list();
  EXPECT_EQ(first, fresh());
  EXPECT_EQ(list(), first);

  // Three letters replace three, so film.json keeps its size and a listing that compared sizes
  // alone would still say Aaa.
  std::string manifest = testing::read_text(dir / "film.json");
  manifest.replace(manifest.find("Aaa"), 3, "Bbb");
  testing::rewrite_in_place(dir / "film.json", manifest);
  write_text(dir / "f.en.srt", "one more");
  write_text(dir / ".work/chain.json", R"({"state":{"state":"paused","step":"voice"},"speakers_checked":true,"updated_at":3})");
  write_text(dir / "notes.txt", "n");
  const auto changed = list();
  EXPECT_EQ(changed, fresh());
  const auto view = json::parse(changed)[0];
  EXPECT_EQ(view["title"], "Bbb");
  // Files 0 to 2 are f.en.srt, f.km.srt and notes.txt, so index 1 is the translation whose input
  // grew from "one" to "one more". The notes count although no record names them.
  EXPECT_EQ(view["files"][1]["stale_inputs"], json::Value{"f.en.srt"});
  EXPECT_EQ(view["files"].size(), 3u);
  EXPECT_FALSE(view["chain"].is_null());

  manifest.replace(manifest.find("Bbb"), 3, "Ccc");
  testing::replace_by_rename(dir / "film.json", manifest);
  fs::remove(dir / ".work/chain.json");
  EXPECT_EQ(list(), fresh());
  EXPECT_EQ(json::parse(list())[0]["title"], "Ccc");
  EXPECT_EQ(manifest::film_folders().size(), 1u);
  // Only film.json goes. The folder and its subtitles stay, yet that is enough for F to leave both
  // the reply and the kept folders.
  fs::remove(dir / "film.json");
  EXPECT_EQ(list(), "[]");
  EXPECT_EQ(manifest::film_folders().size(), 0u) << "a film no longer listed is forgotten";
}

// A full dub whose task ended without saving how (the disk refused its last
// state) stays saved as running: it is listed paused at its step, so the page
// offers "Go on", while a task that holds it is still shown running.
TEST(FilmsCommands, AFullDubSavedAsRunningThatNoTaskHoldsIsListedPaused) {
  Library lib;
  const fs::path dir = lib.dir / "F";
  write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"f","created_at":1})");
  const std::string saved = R"({"state":{"state":"running","step":"voice"},"speakers_checked":true,"updated_at":3})";
  write_text(dir / ".work/chain.json", saved);
  const auto state = [&] { return lib.ok("list_films")[0]["chain"]["state"]; };
  {
    // The hold lasts until the closing brace. Its release there is the only thing that changes
    // between the two state checks, as the saved file still says running.
    const auto hold = chain::take_hold(dir);  // its task
    ASSERT_TRUE(hold);
    EXPECT_EQ(state(), (json::Value{{"state", "running"}, {"step", "voice"}}));
  }
  EXPECT_EQ(state(), (json::Value{{"state", "paused"}, {"step", "voice"}}));
  // The view built without the command says paused too, so the correction does not depend on going
  // through list_films.
  EXPECT_EQ(json::Ordered(*chain::view(manifest::Film::open(dir)).chain)["state"]["state"], "paused");
  EXPECT_EQ(testing::read_text(dir / ".work/chain.json"), saved) << "nothing is saved";
}

TEST(FilmsCommands, SearchIsLimitedTo200Hits) {
  Library lib;
  std::string srt;
  // Each film gets 250 matching cues, 500 in all. The cue number is the only thing that tells one
  // hit from another.
  for (int i = 1; i <= 250; ++i) srt += std::to_string(i) + "\n00:00:01,000 --> 00:00:02,000\nhello there\n\n";
  write_text(lib.dir / "New/film.json", R"({"version":1,"title":"New","stem":"new","created_at":2})");
  write_text(lib.dir / "New/new.en.srt", srt);
  write_text(lib.dir / "Old/film.json", R"({"version":1,"title":"Old","stem":"old","created_at":1})");
  write_text(lib.dir / "Old/old.en.srt", srt);

  // The capitals show that case is ignored. New has the later created_at and comes first, so it
  // fills all 200 places: hit 199 is its cue 200 and Old gives none.
  const auto hits = lib.ok("search_library", {{"query", "HELLO"}});
  ASSERT_EQ(hits.size(), 200u);
  EXPECT_EQ(hits[199]["n"], 200);
  EXPECT_EQ(hits[199]["title"], "New");
  // A query of spaces finds nothing, rather than matching every line.
  EXPECT_EQ(lib.ok("search_library", {{"query", "  "}}), json::Value::array());
}

TEST(FilmsCommands, AcceptInputsKeepsAnOutOfDateFile) {
  Library lib;
  const fs::path dir = lib.dir / "F";
  write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"f","created_at":1})");
  write_text(dir / "f.en.srt", "one");
  write_text(dir / "f.km.srt", "two");
  manifest::Film::open(dir).record("f.km.srt", Tool::Translate, nullptr, {"f.en.srt"});
  write_text(dir / "f.en.srt", "changed");
  EXPECT_EQ(lib.ok("list_films")[0]["files"][1]["stale_inputs"], json::Value::array({"f.en.srt"}));

  // Accepting takes f.en.srt as it now stands, "changed", for the input of f.km.srt, so the stale
  // list empties without the translation being made again.
  EXPECT_TRUE(lib.ok("accept_inputs", {{"dir", dir.string()}, {"name", "f.km.srt"}}).is_null());
  EXPECT_EQ(lib.ok("list_films")[0]["files"][1]["stale_inputs"], json::Value::array());
  EXPECT_EQ(lib.error("accept_inputs", {{"dir", (lib.dir / "nope").string()}, {"name", "x"}}),
            "No such file or directory (os error 2)");
}

TEST(FilmsCommands, NoConfigurationFolderIsTheAnswer) {
  Library lib;
  // Unlike a library folder that does not exist yet, which lists as empty, a missing configuration
  // folder is an error.
  lib.fake.shell.no_config = true;
  EXPECT_EQ(lib.error("list_films", json::Value::object()), "unknown path");
}

}  // namespace varnelle::commands::films_test
