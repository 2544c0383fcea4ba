// Download jobs and new films: folder names and stems, the request's
// refusals, finding the saved job of an earlier request, and tidying the
// uploader's captions.
#include <gtest/gtest.h>

#include <functional>

#include "core/download/jobs.hpp"
#include "core/download/step.hpp"
#include "core/library/library.hpp"
#include "support/disk_calls.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::download {
namespace {
namespace fs = std::filesystem;
using jobs::Job;
using jobs::JobState;
using testing::error_text;

ytdlp::Info video(const std::string& url, const std::string& title = "Clip") {
  ytdlp::Info info;
  info.url = url;
  info.title = title;
  info.duration_s = 60;
  return info;
}

ytdlp::Info playlist(std::size_t n) {
  ytdlp::Info info = video("https://example.com/list", "List");
  for (std::size_t i = 1; i <= n; ++i)
    info.entries.push_back({"https://example.com/" + std::to_string(i), "Video " + std::to_string(i), 10.0 * i});
  return info;
}

const Choices kChoices{Quality::P720, true, false, std::nullopt, true};

struct Library {
  fs::path dir = testing::temp_dir("lib");
  // The videos' jobs as a start builds them: a done one as saved.
  std::vector<Job> request(const ytdlp::Info& info, const Choices& choices = kChoices) {
    std::vector<Job> out;
    for (const Video& v : videos(dir, info, choices)) out.push_back(v.done ? *v.done : v.build());
    return out;
  }
  // The films' folders: not the hidden one new films are made in.
  std::size_t folders() const {
    std::size_t n = 0;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) n += !e.path().filename().string().starts_with(".");
    return n;
  }
};

TEST(DownloadNewFilm, NamesTheFolderAndStemAfterTheTitle) {
  struct Case {
    std::string title;
    std::string folder;
    std::string stem;
  };
  const std::string hundred = "Long " + std::string(95, 'x');
  const std::string dash_at_60 = std::string(59, 'a') + " tail";  // slug: 59 a's, then "-tail"
  // 90 characters of Khmer (3 bytes each) and emoji (4 bytes), 330 bytes:
  // the folder keeps 234 bytes of its 80 characters (293 bytes), leaving room
  // for " <n>"; the stem 154 of its 60 characters (220 bytes), leaving room for
  // the endings the studio and yt-dlp add.
  auto times = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string unit = "\u1780\U0001F3AC\U0001F3A5";  // 3 characters, 11 bytes
  const std::string khmer = times(unit, 30);
  const Case cases[] = {
      {"Clip: part 1/2 | best?", "Clip part 1 2 best", "clip-part-1-2-best"},
      {"... .hidden", "hidden", "hidden"},
      {" . . ", "Video", "film"},
      {"", "Video", "film"},
      {"Tabs\tand\nlines  end. ", "Tabs and lines end.", "tabs-and-lines-end"},
      {"Ünïcode \u00A0 Title", "Ünïcode Title", "ünïcode-title"},
      {hundred, hundred.substr(0, 80), "long-" + std::string(55, 'x')},
      {dash_at_60, dash_at_60, std::string(59, 'a')},
      {khmer, times(unit, 21) + "\u1780", times(unit, 14)},
  };
  for (const auto& c : cases) {
    const fs::path library = testing::temp_dir("lib") / "not yet";
    const manifest::Film film = new_film(library, c.title);
    EXPECT_EQ(film.dir, library / c.folder) << c.title;
    const manifest::Film saved = manifest::Film::open(film.dir);
    EXPECT_EQ(saved.manifest.title, c.folder) << c.title;
    EXPECT_EQ(saved.manifest.stem, c.stem) << c.title;
    EXPECT_FALSE(saved.manifest.source);
    EXPECT_TRUE(saved.manifest.files.empty());
  }

  const fs::path library = testing::temp_dir("lib");
  EXPECT_EQ(new_film(library, "Same").dir, library / "Same");
  const manifest::Film second = new_film(library, "Same");
  EXPECT_EQ(second.dir, library / "Same 2");
  EXPECT_EQ(second.manifest.title, "Same");

  // A file where the library must be: the folder cannot be made.
  testing::write_text(library / "file", "x");
  EXPECT_NE(error_text([&] { new_film(library / "file", "Clip"); }), "no error");
}

TEST(DownloadJobs, RefusesARequestBeforeMakingAnything) {
  struct Case {
    const char* name;
    ytdlp::Info info;
    Choices choices;
    std::string message;
  };
  const std::string rights =
      "Tick \u201CI own this video or have permission to reuse it\u201D first. Nothing was downloaded.";
  const std::string whole = "Only part of the video works for one video, not a whole playlist.";
  const std::string order = "The part to download must end after it starts.";
  auto with = [](std::optional<Section> section, bool rights_ticked = true) {
    Choices c = kChoices;
    c.section = section;
    c.rights = rights_ticked;
    return c;
  };
  const Case cases[] = {
      {"rights first, whatever else is wrong", playlist(2), with(Section{5, 1}, false), rights},
      {"a part of a playlist", playlist(2), with(Section{0, 10}), whole},
      {"a part that ends where it starts", video("https://example.com/v"), with(Section{10, 10}), order},
      {"a part that starts before the video", video("https://example.com/v"), with(Section{-1, 10}), order},
      {"a part that is not a number", video("https://example.com/v"), with(Section{NAN, 10}), order},
      {"a link that is not one", video("example.com/v"), kChoices,
       "That is not a link. Paste the full address, starting with https://."},
  };
  for (const auto& c : cases) {
    Library lib;
    EXPECT_EQ(error_text([&] { lib.request(c.info, c.choices); }), c.message) << c.name;
    EXPECT_EQ(lib.folders(), 0u) << c.name;
  }
}

// A new film is two writes and a move into the library: whichever of them
// the disk refuses, no film is left without the job that fills it, and the
// same download asked again gets the title's own folder, not a " 2".
TEST(DownloadNewFilm, AppearsWithItsQueuedJobOrNotAtAll) {
  using testing::DiskCall;
  struct Case {
    const char* refused;
    std::function<bool(const DiskCall&)> is;
  };
  const Case cases[] = {
      {"film.json", [](const DiskCall& c) { return c.path.ends_with("/film.tmp~"); }},
      {"the job's record", [](const DiskCall& c) { return c.path.find("/.work/jobs/") != std::string::npos; }},
      {"the move into the library",
       [](const DiskCall& c) { return c.kind == DiskCall::Kind::Rename && c.to.ends_with("/Clip"); }},
  };
  for (const Case& c : cases) {
    Library lib;
    testing::DiskCalls disk;
    disk.watch([&](const DiskCall& call) {
      if (c.is(call)) disk.fill();
    });
    EXPECT_NE(error_text([&] { lib.request(video("https://example.com/v")); }).find("Free some space"),
              std::string::npos)
        << c.refused;
    disk.watch({});
    disk.room();
    EXPECT_EQ(lib.folders(), 0u) << c.refused;

    const Job job = lib.request(video("https://example.com/v")).at(0);
    EXPECT_EQ(job.dir, lib.dir / "Clip") << c.refused;
    EXPECT_EQ(job.state, JobState::Queued);
    EXPECT_EQ(manifest::Film::open(job.dir).manifest.title, "Clip");
    EXPECT_EQ(lib.folders(), 1u) << c.refused;
  }
}

TEST(DownloadJobs, MakesOneQueuedJobPerVideoInItsOwnFolder) {
  Library lib;
  const std::vector<Job> made = lib.request(playlist(3));
  ASSERT_EQ(made.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Job& job = made[i];
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(job.dir, lib.dir / ("Video " + n));
    EXPECT_EQ(job.tool, Tool::Download);
    EXPECT_EQ(job.state, JobState::Queued);
    EXPECT_EQ(job.parts_total, 1u);
    EXPECT_TRUE(job.inputs.empty());
    const Settings settings{"https://example.com/" + n, "Video " + n, 10.0 * (i + 1), kChoices};
    EXPECT_EQ(job.id, job_id(settings));
    EXPECT_EQ(Parts(job).settings(), settings);
    EXPECT_EQ(Job::load(Job::path(job.dir, job.id)).settings, job.settings);
  }
  EXPECT_EQ(json::compact(made[0].settings),
            R"({"audio_too":true,"captions":false,"duration_s":10.0,"quality":"720","rights":true,)"
            R"("section":null,"title":"Video 1","url":"https://example.com/1"})");
}

TEST(DownloadJobs, FindsTheSavedJobOfAnEarlierRequest) {
  Library lib;
  const Job first = lib.request(video("https://example.com/v")).at(0);

  // Paused with its work kept: taken up again in the same folder.
  Job paused = first;
  paused.state = JobState::Paused;
  paused.save();
  testing::write_text(first.work_dir() / "part", "x");
  Job again = lib.request(video("https://example.com/v")).at(0);
  EXPECT_EQ(again.state, JobState::Paused);
  EXPECT_TRUE(fs::exists(first.work_dir() / "part"));

  // Another title makes other settings: a new queued job in the same folder, its work wiped.
  again = lib.request(video("https://example.com/v", "Renamed")).at(0);
  EXPECT_EQ(again.dir, first.dir);
  EXPECT_EQ(again.state, JobState::Queued);
  EXPECT_FALSE(fs::exists(first.work_dir() / "part"));

  // Done, with its file there: answered as saved.
  Job done = again;
  done.state = JobState::Done;
  done.output = first.dir / "clip.mp4";
  done.save();
  testing::write_text(*done.output, "video");
  again = lib.request(video("https://example.com/v", "Renamed")).at(0);
  EXPECT_EQ(again.state, JobState::Done);

  // Done, but its file is gone: a new queued job in the same folder.
  fs::remove(*done.output);
  again = lib.request(video("https://example.com/v", "Renamed")).at(0);
  EXPECT_EQ(again.state, JobState::Queued);
  EXPECT_EQ(again.dir, first.dir);
  EXPECT_EQ(lib.folders(), 1u);

  // A job file of that id that does not read fails the request.
  testing::write_text(Job::path(first.dir, first.id), "{broken");
  EXPECT_NE(error_text([&] { lib.request(video("https://example.com/v")); }), "no error");
  EXPECT_EQ(lib.folders(), 1u);
}

TEST(DownloadJobs, KeepsWhatWasMadeBeforeARefusedLink) {
  Library lib;
  ytdlp::Info list = playlist(3);
  list.entries[1].url = "not a link";
  EXPECT_EQ(error_text([&] { lib.request(list); }),
            "That is not a link. Paste the full address, starting with https://.");
  EXPECT_TRUE(fs::exists(lib.dir / "Video 1" / "film.json"));
  EXPECT_EQ(lib.folders(), 1u);

  // A video listed twice gets two folders: the film list is read once.
  Library twice;
  ytdlp::Info repeated = playlist(1);
  repeated.entries.push_back(repeated.entries[0]);
  const std::vector<Job> made = twice.request(repeated);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].id, made[1].id);
  EXPECT_EQ(made[1].dir, twice.dir / "Video 1 2");
}

TEST(DownloadCaptions, KeepsTheShortestCodeOfEachLanguage) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> kept;
    std::vector<std::string> left;  // every file in the folder after
  };
  const Case cases[] = {
      {{"s.en.srt", "s.en-GB.srt", "s.zh-Hant.srt", "s.zh-Hans.srt"}, {"s.en.srt", "s.zh.srt"}, {"s.en.srt", "s.zh.srt"}},
      {{"s.en-US.srt"}, {"s.en.srt"}, {"s.en.srt"}},
      {{"s.fr.srt", "s.english.srt", "s..srt", "s.srt", "t.en.srt", "s.en.vtt"}, {},
       {"s..srt", "s.en.vtt", "s.english.srt", "s.fr.srt", "s.srt", "t.en.srt"}},
      {{"s.zh.srt", "s.en-GB.srt", "s.en-AU.srt"}, {"s.zh.srt", "s.en.srt"}, {"s.en.srt", "s.zh.srt"}},
  };
  for (const auto& c : cases) {
    const fs::path dir = testing::temp_dir("captions");
    for (const auto& f : c.files) testing::write_text(dir / f, f);
    EXPECT_EQ(tidy_captions(dir, "s"), c.kept) << c.files[0];
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.files[0];
  }
  // The file that stays is the one the shortest code named.
  const fs::path dir = testing::temp_dir("captions");
  testing::write_text(dir / "s.zh-Hant.srt", "traditional");
  testing::write_text(dir / "s.zh-Hans.srt", "simplified");
  tidy_captions(dir, "s");
  EXPECT_EQ(testing::read_text(dir / "s.zh.srt"), "simplified");
  EXPECT_NE(error_text([&] { tidy_captions(dir / "missing", "s"); }), "no error");
}

}  // namespace
}  // namespace varnelle::download
