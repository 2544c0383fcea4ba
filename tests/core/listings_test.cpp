// Every folder listing of the studio over a folder that holds an entry it
// cannot read: the entry is skipped and the listing goes on, so nothing
// unreadable is offered, kept or chosen, and nothing readable is missed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/combine/episodes.hpp"
#include "core/download/step.hpp"
#include "core/kinds.hpp"
#include "core/publish/finder.hpp"
#include "core/split/split.hpp"
#include "core/voice/start.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle {
namespace {
namespace fs = std::filesystem;

// Tests run as root, which reads any file whatever its permission bits. What
// makes an entry unreadable here is a symbolic link whose target is missing
// (stat: ENOENT) or that points back at itself (ELOOP): the system cannot
// tell what it is, as with an entry damaged or removed while the folder is read.
void make_unreadable(const fs::path& entry, bool loop) {
  fs::create_directories(entry.parent_path());
  fs::create_symlink(loop ? entry : entry.parent_path() / "nowhere", entry);
}

// The names of the regular files in `dir`, in byte order.
std::string files_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (fs::is_regular_file(e.path(), ec)) found.push_back(e.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& f : found) out += f + ";";
  return out;
}

std::string names(const std::vector<fs::path>& paths, const fs::path& base) {
  std::string out;
  for (const auto& p : paths) out += p.lexically_relative(base).string() + ";";
  return out;
}

TEST(FolderListings, SkipAnEntryTheyCannotReadAndGoOn) {
  jobs::register_kind(Tool::Split, kind_of(Tool::Split));  // other suites plug in fakes
  const fs::path media = testing::temp_dir("media");
  ASSERT_TRUE(testing::make_clip(media / "Film.mp4", 64, 48, 1));

  struct Case {
    const char* listing;
    std::vector<std::string> files;       // readable entries, written with "old"
    std::vector<std::string> unreadable;  // looping links first, then one dangling
    std::function<std::string(const fs::path& dir)> run;
    std::string expected;
  };
  const Case cases[] = {
      {"the publish finder", {"Film ep-01.mp4", "episodes/Film ep-03.mp4"}, {"Film ep-02.mp4", "episodes/Film ep-04.mp4"},
       [](const fs::path& dir) { return names(publish::found(dir, "film").episodes, dir); },
       "Film ep-01.mp4;episodes/Film ep-03.mp4;"},
      {"the Khmer subtitles of a film", {"a.km.srt"}, {"b.km.srt"},
       [](const fs::path& dir) {
         manifest::Film film{dir, {}};
         film.manifest.stem = "film";
         film.manifest.files["b.km.srt"].made_at = 100;  // the newest, were it readable
         const auto srt = voice::srt_of(film);
         return srt ? names({*srt}, dir) : "none";
       },
       "a.km.srt;"},
      {"captions after a download", {"v.en-GB.srt"}, {"v.en.srt"},
       [](const fs::path& dir) {
         std::string kept;
         for (const auto& name : download::tidy_captions(dir, "v")) kept += name + ";";
         return kept + " " + files_in(dir) + " " + testing::read_text(dir / "v.en.srt");
       },
       "v.en.srt; v.en.srt; old"},
      {"earlier chunks of a split", {"Film part-07.mp4"}, {"Film part-05.mp4"},
       [&](const fs::path& dir) {
         std::stop_source go;
         const jobs::Job ended = jobs::run(split::job({media / "Film.mp4", 1, dir}), jobs::PauseSignal(go.get_token()),
                                           [](const jobs::Job&) {});
         return ended.error.value_or("") + " " + files_in(dir);
       },
       " Film part-01.mp4;Film.chunks.json;"},
      {"earlier episodes of a cut", {"Old ep-07.mp4"}, {"Old ep-05.mp4"},
       [&](const fs::path& dir) { return names(combine::episodes(media / "Film.mp4", 60, dir, "Film"), dir); },
       "Film ep-01.mp4;"},
  };
  for (const auto& c : cases) {
    for (bool loop : {true, false}) {
      const fs::path dir = testing::temp_dir("listing");
      for (const auto& name : c.files) testing::write_file(dir / name, "old");
      for (const auto& name : c.unreadable) make_unreadable(dir / name, loop);
      EXPECT_EQ(c.run(dir), c.expected) << c.listing << (loop ? ", a looping link" : ", a dangling link");
    }
  }
}

}  // namespace
}  // namespace varnelle
