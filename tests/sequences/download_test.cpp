// Seeded random sequences of a user's steps on Download, with the real yt-dlp
// against links served on 127.0.0.1 a little at a time: a link downloaded
// (with its sound or not), a second one started while the first downloads,
// pauses while a video comes or while a download waits for the one before
// it, a link the site cannot find for a while, Resume, Try again, Clear, and
// quits.
// After every step: a download that ended "Finished" holds the video as the
// link serves it, whole, recorded in its film; every download has one film
// folder of its own; a paused or failed download is still there to resume;
// at the end every unfinished one resumes to "Finished".
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/media/probe.hpp"
#include "fakes/http_server.hpp"
#include "sequences/life.hpp"
#include "sequences/model.hpp"
#include "sequences/search.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::sequences::download_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two videos served on 127.0.0.1 a kilobyte at a time, each under its link's name.
class Links {
 public:
  Links() {
    const fs::path dir = testing::temp_dir("links");
    for (const char* name : {"river", "market"}) {
      // The two clips get different last arguments so that river and market differ in content, and
      // a download that saved the wrong one fails the comparison in after_step.
      EXPECT_TRUE(testing::make_clip(dir / (std::string(name) + ".mp4"), 160, 120, name[0] == 'r' ? 2 : 3));
      // The file's bytes are kept in memory: the server sends them from here, and after_step
      // compares finished downloads with the same copy.
      videos_[name] = testing::read_text(dir / (std::string(name) + ".mp4"));
    }
    server_.routes().Get(R"(/(\w+)\.mp4)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      // An unknown name and a video made missing by lose() get the same 404.
      if (missing_.count(name) || !videos_.count(name)) {
        res.status = 404;
        return;
      }
      const std::string served = videos_.at(name);
      // The provider is called again and again with the next offset until everything is sent. Each
      // call waits 3 ms and sends at most 4096 bytes, so a 102400-byte video takes at least 25
      // calls and 75 ms, which leaves time to pause or quit midway. The bytes are captured by copy
      // because the provider runs after this handler has returned.
      res.set_content_provider(served.size(), "video/mp4",
                               [this, served](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Returning false breaks off the transfer, so a half-sent video
                                 // does not hold up a server that is stopping.
                                 if (server_.stopping()) return false;
                                 std::this_thread::sleep_for(3ms);
                                 return sink.write(served.data() + offset, std::min<std::size_t>(length, 4096));
                               });
    });
    server_.start();
  }

  std::string url(const std::string& name) const { return server_.url("/" + name + ".mp4"); }
  const std::string& video(const std::string& name) const { return videos_.at(name); }
  // The site cannot find `name`'s video until found() is called.
  void lose(const std::string& name) {
    const std::lock_guard lock(mutex_);
    missing_.insert(name);
  }
  void found() {
    const std::lock_guard lock(mutex_);
    missing_.clear();
  }

 private:
  // Filled in the constructor before the server starts and only read after that.
  std::map<std::string, std::string> videos_;
  std::mutex mutex_;
  std::set<std::string> missing_;
  testing::FakeServer server_;
};

Links& links() {
  // Made on the first call, shared by every sequence in the process and never deleted, so the
  // clips are made once.
  static Links* one = new Links;
  return *one;
}

// Names a download for the trace by the last part of its link: ".../river.mp4" with audio_too set
// gives "river.mp4 with its sound".
std::string words_of(const json::Value& settings) {
  const std::string url = settings["url"];
  return url.substr(url.rfind('/') + 1) + (settings["audio_too"] == true ? " with its sound" : "");
}

// One random run on a library folder and a Life of its own. Each step waits for the downloads it
// started or resumed to settle, then after_step checks the whole library, so the next step begins
// with none of them running.
class Sequence {
 public:
  Sequence(Rng& rng, Trace& trace)
      : rng_(rng), trace_(trace), links_(links()), library_(testing::temp_dir("library")),
        life_(library_, Settings::defaults()) {}

  void play() {
    const std::size_t steps = 2 + rng_.below(4);
    for (std::size_t i = 0; i < steps; ++i) step();
    // Whatever is still paused or failed is resumed at the end, and each one goes through settle
    // and so through the same checks as a step.
    unfinished_.resume_each(life_, trace_, words_of, [this](const std::string& id) { settle({id}); });
  }

 private:
  void step() {
    const bool unfinished = !unfinished_.runs().empty();
    // The weighted choice is an index into this list, matching the case numbers. Resume weighs 0
    // while nothing is unfinished, so case 2 has something to pick; otherwise it comes up 4 times
    // in 14.
    switch (rng_.weighted({6, 2, unfinished ? 4u : 0u, 1, 1})) {
      case 0: {
        const std::string name = rng_.chance(1, 2) ? "river" : "market";
        const bool sound = rng_.chance(1, 3);
        switch (rng_.below(4)) {
          case 0:
            trace_.step("Download " + name + (sound ? " with its sound" : "") + ", pausing while the video comes");
            pause_in_fetch(start(name, sound));
            break;
          case 1:
            trace_.step("Download " + name + (sound ? " with its sound" : "") + ", quitting while the video comes");
            quit_in_fetch(start(name, sound));
            break;
          case 2:
            trace_.step("Download " + name + (sound ? " with its sound" : "") + " while the site cannot find it");
            settle({start(name, sound, true)});
            // Comes after settle, so the video stays missing for as long as this download runs,
            // and before the next step, so that a later Try again can fetch it.
            links_.found();
            break;
          default:
            trace_.step("Download " + name + (sound ? " with its sound" : "") + " to the end");
            settle({start(name, sound)});
        }
        break;
      }
      case 1: {
        trace_.step("Download river, then market while river downloads, pausing market while it waits");
        // Both are started without settling in between, since market only has to wait if river is
        // still downloading.
        const std::string first = start("river", false);
        const std::string second = start("market", false);
        for (const auto until = std::chrono::steady_clock::now() + testing::hang_bound();
             std::chrono::steady_clock::now() < until && life_.running(second);) {
          const json::Value job = life_.listed(second);
          // The pause is sent only when the job's note shows it is waiting. If market ends first
          // or the time bound passes, nothing is paused and both downloads are simply settled.
          if (job.is_object() && job["note"] == "Waiting for the download before it") {
            life_.call("pause_job", {{"dir", job["dir"]}, {"id", second}});
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
        settle({first, second});
        break;
      }
      case 2: {
        const auto [id, job] = rng_.pick(unfinished_.in_order(words_of));
        // Try again and Resume differ only in the trace; both send the same resume_job call.
        trace_.step(std::string(job["state"] == "failed" ? "Try again" : "Resume") + " (" + words_of(job["settings"]) + ")");
        life_.ok("resume_job", {{"dir", job["dir"]}, {"id", id}});
        settle({id});
        break;
      }
      case 3: {
        trace_.step("Clear the finished downloads");
        json::Value pairs = json::Value::array();
        // Only finished jobs are sent, as pairs of folder and id, so paused and failed ones have
        // to survive the clearing.
        for (const json::Value& job : life_.jobs())
          if (job["state"] == "done") pairs.push_back(json::Value::array({job["dir"], job["id"]}));
        life_.ok("download_clear", {{"jobs", pairs}});
        after_step({});
        break;
      }
      default:
        trace_.step("Quit the studio and start it again");
        life_.restart();
        after_step({});
    }
  }

  // Starts the download of `name`; its job's id. `lost`: the site cannot
  // find the video once the link was read.
  std::string start(const std::string& name, bool sound, bool lost = false) {
    const json::Value info = life_.ok("download_info", {{"url", links_.url(name)}, {"playlist", false}});
    // Must stand between the two calls: the link has to be readable for download_info, and the
    // video gone by the time download_start fetches it.
    if (lost) links_.lose(name);
    const json::Value jobs = life_.ok("download_start", {{"req",
                                                          {{"info", info},
                                                           {"quality", "720"},
                                                           {"audio_too", sound},
                                                           {"captions", false},
                                                           {"section", nullptr},
                                                           {"rights", true}}}});
    check(jobs.size() == 1, "a link makes more than one download", jobs.dump());
    ++started_;
    return jobs[0]["id"];
  }

  // Polls each millisecond until some part of the video has come, then pauses. A download that
  // ends before that is left alone, so settle may find it either paused or finished.
  void pause_in_fetch(const std::string& id) {
    for (const auto until = std::chrono::steady_clock::now() + testing::hang_bound();
             std::chrono::steady_clock::now() < until && life_.running(id);) {
      const json::Value job = life_.listed(id);
      if (job.is_object() && job["part_fraction"].get<double>() > 0) {
        life_.call("pause_job", {{"dir", job["dir"]}, {"id", id}});
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    settle({id});
  }

  // Waits as pause_in_fetch does, but the restart stands after the loop, so the studio is
  // restarted even when the download has already ended.
  void quit_in_fetch(const std::string& id) {
    for (const auto until = std::chrono::steady_clock::now() + testing::hang_bound();
             std::chrono::steady_clock::now() < until && life_.running(id);) {
      const json::Value job = life_.listed(id);
      if (job.is_object() && job["part_fraction"].get<double>() > 0) break;
      std::this_thread::sleep_for(1ms);
    }
    life_.restart();
    settle({id});
  }

  // Waits for all the given downloads before checking once, so after_step does not look at one of
  // them half done.
  void settle(const std::set<std::string>& ids) {
    for (const std::string& id : ids) {
      check(life_.settle(id), "a download does not end", id);
      const json::Value job = life_.listed(id);
      trace_.note(words_of(job["settings"]) + ": " + job["state"].get<std::string>() +
                  (job["error"].is_string() ? ": " + job["error"].get<std::string>().substr(0, 80) : ""));
    }
    after_step(ids);
  }

  // Checks every listed download, not just those of the last step, so damage to an earlier film is
  // caught too. `took` holds the ids that ran in this step and is empty for Clear and a plain
  // restart.
  void after_step(const std::set<std::string>& took) {
    // Every download has one film of its own, and one that finished holds the video whole.
    std::set<std::string> films;
    for (const json::Value& job : life_.jobs()) {
      if (job["tool"] != "download") continue;
      // insert reports false for a folder already in the set, which means two jobs point at the
      // same film.
      check(films.insert(job["dir"]).second, "two downloads share a film", job["dir"]);
      if (job["state"] != "done") continue;
      const std::string url = job["settings"]["url"];
      // Takes the name between the last slash and the last dot. In "/river.mp4" these are at 0 and
      // 6, so the length is 6 - 0 - 1 = 5, giving "river".
      const std::string name = url.substr(url.rfind('/') + 1, url.rfind('.') - url.rfind('/') - 1);
      const fs::path out = job["output"].get<std::string>();
      // Compares byte for byte, so a cut-off, re-encoded or mixed-up file fails.
      check(testing::read_text(out) == links_.video(name), "a finished download is not the linked video, whole",
            out.string());
      const manifest::Film film = manifest::Film::open(job["dir"].get<std::string>());
      // The manifest lists files by bare file name, not by full path.
      check(film.manifest.files.count(out.filename().string()) == 1, "a finished download is not recorded in its film",
            out.string());
      // The sound is expected beside the video under the same name, as river.m4a beside river.mp4,
      // and must hold no video stream.
      if (job["settings"]["audio_too"] == true) {
        const fs::path sound = fs::path(out).replace_extension("m4a");
        check(fs::exists(sound) && !ffmpeg::probe(sound).video_codec, "a finished download lacks its sound",
              sound.string());
      }
    }
    std::size_t folders = 0;
    // The library's own ".work" (where a new film is made whole) is no film.
    for (const auto& entry : fs::directory_iterator(library_))
      folders += entry.is_directory() && !entry.path().filename().string().starts_with(".") ? 1 : 0;
    // started_ is not lowered by Clear and does not grow on a resume, so a resume that made a new
    // folder would show: two downloads started but three folders fails.
    check(folders <= started_, "a download makes a second film folder",
          std::to_string(folders) + " folders for " + std::to_string(started_) + " downloads");
    unfinished_.check(life_, took, words_of);
  }

  Rng& rng_;
  Trace& trace_;
  Links& links_;
  // Must stay declared before life_, which is constructed from it.
  fs::path library_;
  Life life_;
  std::size_t started_ = 0;  // downloads started
  // Brought up to date at the end of after_step; step uses it to offer and pick a Resume, and play
  // to finish what is left.
  UnfinishedRuns unfinished_;
};

// Every run builds a new Sequence, so no library or count carries over; only links() is shared.
const Kind kDownload{"download", 5000, 8, 8, [](Rng& rng, Trace& trace) { Sequence(rng, trace).play(); }};

class DownloadSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DownloadSequences, FetchEachLinkWholeIntoAFilmOfItsOwn) { search(kDownload, GetParam()); }

// The range stops before its end, so the shards are numbered 0 to shards - 1 and each is a test of
// its own.
INSTANTIATE_TEST_SUITE_P(Shards, DownloadSequences, ::testing::Range<std::size_t>(0, kDownload.shards));

}  // namespace
}  // namespace varnelle::sequences::download_test
