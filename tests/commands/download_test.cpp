// The download commands end to end: the real yt-dlp fetching a small MP4
// made with ffmpeg and served on 127.0.0.1, and a fake yt-dlp (it records its
// arguments, prints progress and waits for a go file) where the test must
// hold a download or see the exact arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "core/download/jobs.hpp"
#include "core/download/step.hpp"
#include "core/download/ytdlp.hpp"
#include "core/jobs/hold.hpp"
#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/media/helpers.hpp"
#include "core/media/probe.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/fake_ytdlp.hpp"
#include "fakes/http_server.hpp"
#include "support/files.hpp"
#include "support/other_holder.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::testing::download_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jobs::Job;

// Builds the arguments of download_start, with the request nested under the key "req". Consent is
// given here through "rights": true, as a start with it false is refused; the test of that refusal
// flips the field afterwards. The quality is passed on unchecked, so a test can also send one that
// does not read, such as "480".
json::Value request(const json::Value& info, const std::string& quality, bool audio_too = false) {
  return {{"req",
           {{"info", info}, {"quality", quality}, {"audio_too", audio_too}, {"captions", false},
            {"section", nullptr}, {"rights", true}}}};
}

// The studio with its library, and waits on the jobs' reports.
struct Studio : LibraryApp {
  // The newest report of job `id`, once one satisfies `match`.
  json::Value wait(const std::string& id, const std::function<bool(const json::Value&)>& match,
                   std::chrono::milliseconds timeout = hang_bound()) {
    // Stays null until a report matches. A timeout records a failure but cannot stop the test from
    // here, as gtest's ASSERT macros need a function that returns void; the caller then goes on
    // with null. Tests that read further into the result therefore ASSERT on its state first.
    json::Value found;
    fake.shell.wait_for(
        [&](const FakeShell::Event& e) {
          // Other events are passed over before parsing, so their payloads need not be job
          // reports.
          if (e.name != "job://progress") return false;
          json::Value job = json::parse(e.payload);
          // The id is compared first, so `match` is asked about reports of this job alone and can
          // ignore the other jobs of the studio.
          if (job["id"] != id || !match(job)) return false;
          found = std::move(job);
          return true;
        },
        timeout);
    EXPECT_FALSE(found.is_null()) << "no such report of " << id;
    return found;
  }
  // Suits a state the job is sure to reach. A job that ends in another state keeps this waiting
  // for the whole timeout, so tests of a real download wait for any state but "queued" and
  // "running" and then assert which one it was, with the report in the message.
  json::Value wait_state(const std::string& id, const std::string& state) {
    return wait(id, [&](const json::Value& j) { return j["state"] == state; });
  }
  json::Value wait_note(const std::string& id, const std::string& note) {
    return wait(id, [&](const json::Value& j) { return j["note"] == note; });
  }
  // Where in the event list the first report of `id` satisfying `match` is.
  std::size_t index_of(const std::string& id, const std::function<bool(const json::Value&)>& match) {
    // A copy of the events so far: the index counts from the start of that list, and reports that
    // come in later are not seen.
    const auto events = fake.shell.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].name != "job://progress") continue;
      json::Value job = json::parse(events[i].payload);
      if (job["id"] == id && match(job)) return i;
    }
    // No index can have this value, so a test can compare with it to show that a job has not
    // reported some state.
    return SIZE_MAX;
  }
};

// ---- the real yt-dlp -------------------------------------------------------

struct Served {
  FakeServer server;
  std::string clip;
  // Set: the clip is served as a full disk cuts it off, before its index.
  std::atomic<bool> cut_off = false;

  // Makes the clip, then adds the route, then starts the server, so the first request already
  // finds its answer. The handler keeps `this`, so the object must stay where it was built; the
  // atomic member rules out copying and moving it. That member is atomic because the test sets it
  // while the server answers on a thread of its own.
  Served() {
    const fs::path file = temp_dir("media") / "clip.mp4";
    EXPECT_TRUE(make_video(file));
    clip = read_text(file);
    server.routes().Get("/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
      // The flag is read for each request, so a test can read the link whole, have the download
      // cut short and then serve the full clip again, all at one address.
      res.set_content(cut_off ? cut_off_mp4(clip, "moov", 0) : clip, "video/mp4");
    });
    server.start();
  }
};

TEST(DownloadCommands, ReportsTheYtdlpProgram) {
  Studio studio;
  const json::Value found = studio.ok("download_tool");
  EXPECT_EQ(found["name"], "yt-dlp");
  EXPECT_EQ(found["path"], ffmpeg::find_tool("yt-dlp").string());
  EXPECT_FALSE(found["version"].is_null());

  // An empty folder takes the place of both the search path and the program folder, so neither can
  // supply a yt-dlp.
  const fs::path empty = temp_dir("bin");
  fakes::ScopedEnv path("PATH", empty.string());
  fakes::ScopedEnv bin("VARNELLE_BIN_DIR", empty.string());
  // These two places do not depend on the variables set above. A yt-dlp installed there cannot be
  // hidden from the studio, and the answer without a program cannot be tested on such a machine.
  if (fs::exists("/usr/local/bin/yt-dlp") || fs::exists("/opt/homebrew/bin/yt-dlp")) GTEST_SKIP();
  EXPECT_EQ(json::compact(studio.ok("download_tool")), R"({"name":"yt-dlp","path":null,"version":null})");
}

TEST(DownloadCommands, ReadsALinkWithYtdlp) {
  Served served;
  Studio studio;
  // The link goes in with spaces before it and a line break after it, as a paste may bring; the
  // reply must hold it trimmed.
  const json::Value info =
      studio.ok("download_info", {{"url", "  " + served.server.url("/clip.mp4") + "\n"}, {"playlist", false}});
  EXPECT_EQ(info["url"], served.server.url("/clip.mp4"));
  EXPECT_EQ(info["title"], "clip");
  ASSERT_EQ(info["choices"].size(), 2u);
  EXPECT_EQ(info["choices"][0]["label"], "Video");
  EXPECT_EQ(info["choices"][0]["quality"], "1080");
  EXPECT_EQ(info["choices"][1]["label"], "Audio only");
  EXPECT_TRUE(info["entries"].empty());

  EXPECT_EQ(studio.error("download_info", {{"url", served.server.url("/missing.mp4")}, {"playlist", false}}),
            "Nothing was found at this link. Check that it opens in a browser.");
  EXPECT_EQ(studio.error("download_info", {{"url", "example.com/clip.mp4"}, {"playlist", false}}),
            "That is not a link. Paste the full address, starting with https://.");
}

TEST(DownloadCommands, DownloadsAVideoWithItsSoundIntoANewFilm) {
  Served served;
  Studio studio;
  const json::Value info = studio.ok("download_info", {{"url", served.server.url("/clip.mp4")}, {"playlist", false}});
  const json::Value reply = studio.ok("download_start", request(info, "720", true));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["state"], "queued");
  const std::string id = reply[0]["id"];
  // Waits for any end, so a failed download shows its report at once and does not run into the
  // timeout.
  const json::Value done = studio.wait(id, [](const json::Value& j) { return j["state"] != "running" && j["state"] != "queued"; });
  ASSERT_EQ(done["state"], "done") << done.dump();

  const fs::path dir = studio.dir / "clip";
  EXPECT_EQ(done["dir"], dir.string());
  EXPECT_EQ(done["output"], (dir / "clip.mp4").string());
  const manifest::Film film = manifest::Film::open(dir);
  EXPECT_EQ(film.manifest.title, "clip");
  EXPECT_EQ(film.manifest.source, "clip.mp4");
  ASSERT_TRUE(film.manifest.facts);
  EXPECT_EQ(film.manifest.facts->video_codec, "h264");
  // The names are gathered in the order the manifest gives them and compared as a list, so one
  // file too many fails as surely as a missing one. The expected order is that of the bytes:
  // "clip.m4a" comes before "clip.mp4" because '4' sorts before 'p'.
  std::vector<std::string> names;
  for (const auto& [name, record] : film.manifest.files) {
    names.push_back(name);
    EXPECT_EQ(record.tool, Tool::Download);
    EXPECT_TRUE(record.inputs.empty());
    // Each file's record must carry the settings the job was answered with at its start.
    EXPECT_TRUE(json::same(record.settings, reply[0]["settings"])) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"clip.info.json", "clip.m4a", "clip.mp4"}));
  // No video codec means that the file beside the film holds sound alone, and is not a second copy
  // of the film.
  EXPECT_EQ(ffmpeg::probe(dir / "clip.m4a").video_codec, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "clip.m4a.part"));
  const auto& log = done["log"];
  bool saved = false, no_thumbnail = false;
  for (const auto& line : log) {
    saved = saved || line["text"] == "Saved clip.mp4, clip.info.json, clip.m4a";
    no_thumbnail = no_thumbnail || line["text"] == "The video has no thumbnail to save.";
  }
  EXPECT_TRUE(saved && no_thumbnail) << log.dump();
}

TEST(DownloadCommands, DownloadsAVideoWhoseLongKhmerTitleOverflowsAName) {
  Served served;
  Studio studio;
  json::Value info = studio.ok("download_info", {{"url", served.server.url("/clip.mp4")}, {"playlist", false}});
  // 90 characters, 3 bytes for each Khmer one and 4 for each emoji: well past
  // the 255 bytes of a name.
  const std::u32string_view words = U"\u1797\u17B6\u1796\u1799\u1793\u17D2\u178F\U0001F3AC\U0001F3A5\U0001F37F\U0001F600\U0001F1F0\U0001F1ED ";
  std::string title;
  // Repeats the 14 characters of `words` until there are 90. One round takes 7 * 3 + 6 * 4 + 1 =
  // 46 bytes; six rounds and the first 6 Khmer characters of a seventh make 6 * 46 + 18 = 294
  // bytes, so the title must be cut to serve as a name.
  for (std::size_t i = 0; i < 90; ++i) utf8::append(title, words[i % words.size()]);
  info["title"] = title;
  const std::string id = studio.ok("download_start", request(info, "720", true))[0]["id"];
  const json::Value done = studio.wait(id, [](const json::Value& j) { return j["state"] != "running" && j["state"] != "queued"; });
  ASSERT_EQ(done["state"], "done") << done.dump();

  const fs::path dir = done["dir"].get<std::string>();
  const manifest::Film film = manifest::Film::open(dir);
  const std::string folder = dir.filename().string(), stem = film.manifest.stem;
  // A cut in the middle of a character would leave bytes that are not UTF-8. The prefix check that
  // follows shows that the title lost its end and nothing else.
  EXPECT_TRUE(utf8::valid(folder) && utf8::valid(stem));
  EXPECT_TRUE(title.starts_with(folder)) << folder;
  EXPECT_EQ(film.manifest.title, folder);
  // A number such as " 99" must still fit behind the folder's name, which leaves 252 bytes for the
  // name itself.
  EXPECT_LE(folder.size() + std::string(" 99").size(), 255u);
  // The stem has to leave room for the suffixes put behind it. The one tested takes 21 bytes, so a
  // stem may have 234 at most.
  EXPECT_LE(stem.size() + std::string(".km.voice-timing.json").size(), 255u);
  EXPECT_EQ(done["output"], (dir / (stem + ".mp4")).string());
  EXPECT_EQ(film.manifest.files.count(stem + ".m4a"), 1u);
  EXPECT_EQ(film.manifest.files.count(stem + ".info.json"), 1u);
}

TEST(DownloadCommands, DownloadsTheSoundOnly) {
  Served served;
  Studio studio;
  const json::Value info = studio.ok("download_info", {{"url", served.server.url("/clip.mp4")}, {"playlist", false}});
  // Asks for the sound and also for the extra sound file. The .m4a is then the film's source
  // itself, and no .mp4 may appear.
  const std::string id = studio.ok("download_start", request(info, "audio", true))[0]["id"];
  const json::Value done = studio.wait(id, [](const json::Value& j) { return j["state"] != "running" && j["state"] != "queued"; });
  ASSERT_EQ(done["state"], "done") << done.dump();
  const fs::path dir = studio.dir / "clip";
  EXPECT_EQ(done["output"], (dir / "clip.m4a").string());
  EXPECT_FALSE(fs::exists(dir / "clip.mp4"));
  const manifest::Film film = manifest::Film::open(dir);
  EXPECT_EQ(film.manifest.source, "clip.m4a");
  ASSERT_TRUE(film.manifest.facts);
  EXPECT_EQ(film.manifest.facts->video_codec, std::nullopt);
  EXPECT_EQ(film.manifest.facts->audio_codec, "aac");
  EXPECT_EQ(film.manifest.files.count("clip.m4a"), 1u);
  EXPECT_EQ(film.manifest.files.count("clip.info.json"), 1u);

  // A link that is gone fails its job with yt-dlp's reason in the user's words.
  json::Value gone = info;
  // The start takes the details from the request, so it succeeds even though the address leads
  // nowhere; the failure comes from the job's own run of yt-dlp.
  gone["url"] = served.server.url("/missing.mp4");
  const std::string gone_id = studio.ok("download_start", request(gone, "audio"))[0]["id"];
  const json::Value failed = studio.wait_state(gone_id, "failed");
  EXPECT_EQ(failed["error"], "Nothing was found at this link. Check that it opens in a browser.");
}

TEST(DownloadCommands, AFilmCutOffByAFullDiskIsFetchedAgainOnTheRetry) {
  Served served;
  Studio studio;
  const json::Value info = studio.ok("download_info", {{"url", served.server.url("/clip.mp4")}, {"playlist", false}});
  // Set after the link was read, so the details come from the whole clip and the download alone is
  // cut short.
  served.cut_off = true;
  const json::Value job = studio.ok("download_start", request(info, "720"))[0];
  const std::string id = job["id"];
  auto ended = [](const json::Value& j) { return j["state"] != "running" && j["state"] != "queued"; };
  const json::Value failed = studio.wait(id, ended);
  EXPECT_EQ(failed["error"],
            "yt-dlp finished, but clip.mp4 cannot be played: it was cut off, most likely because the disk is full. "
            "Free some space, then retry; the download starts again.");
  const fs::path dir = job["dir"].get<std::string>();
  // A file that cannot be played must not become the film's source, or the retry would have
  // something to take for a finished download.
  EXPECT_FALSE(manifest::Film::open(dir).manifest.source);

  // Room again: yt-dlp fetches the film anew, as nothing claims it was downloaded.
  served.cut_off = false;
  while (studio.fake.app.running.has({dir, id})) std::this_thread::sleep_for(5ms);
  // The loop above lets the failed run leave the running set first; until then the studio still
  // counts the job as running.
  studio.ok("resume_job", {{"dir", dir.string()}, {"id", id}});
  // The report of the first failure is still in the event list and would satisfy `ended` at once.
  // Leaving out the report equal to it makes this wait for the end of the second run.
  const json::Value done = studio.wait(id, [&](const json::Value& j) { return j != failed && ended(j); });
  ASSERT_EQ(done["state"], "done") << done.dump();
  const manifest::Film film = manifest::Film::open(dir);
  EXPECT_EQ(film.manifest.source, "clip.mp4");
  ASSERT_TRUE(film.manifest.facts);
  EXPECT_EQ(film.manifest.facts->video_codec, "h264");
}

TEST(DownloadCommands, ASoundDownloadResumesCleanAfterTheStudioDiedDuringItsConversion) {
  FakeServer server;
  const fs::path made = temp_dir("media") / "clip.webm";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "libopus", made.string()}));
  const std::string opus = read_text(made);
  server.routes().Get("/clip.webm", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(opus, "video/webm");
  });
  server.start();
  Studio studio;
  const json::Value info = studio.ok("download_info", {{"url", server.url("/clip.webm")}, {"playlist", false}});
  download::Choices choices;
  choices.quality = download::Quality::Audio;
  choices.rights = true;
  // The job is built straight from the download code and saved as paused, without download_start.
  // That gives a record to resume while no yt-dlp has run yet, so the test can set up the work
  // folder by itself.
  const download::Video video =
      download::videos(studio.dir, json::read<download::ytdlp::Info>(info.dump()), choices).at(0);
  Job job = video.build();
  job.state = jobs::JobState::Paused;
  job.save();

  // The studio was killed while yt-dlp's ffmpeg turned the Opus sound into
  // AAC: that ffmpeg still writes the .m4a, which holds no index yet.
  const fs::path converted = job.make_work_dir() / "clip.m4a";
  // With -re ffmpeg writes at the speed of playback, so 600 seconds of sound keep it busy for
  // about ten minutes, far longer than the test needs. It writes to the very path the resumed
  // conversion uses.
  process::Child orphan = process::Child::start(
      {ffmpeg::find_tool("ffmpeg"),
       {"-y", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "sine=duration=600", "-c:a", "aac", "-f", "mp4",
        converted.string()},
       {},
       {}});
  // Bytes in the file show that the orphan has got as far as writing; resuming earlier could miss
  // the clash between the two.
  testing::within(testing::hang_bound(), [&] { return fs::exists(converted) && fs::file_size(converted) > 0; });
  ASSERT_GT(fs::file_size(converted), 0u);

  studio.ok("resume_job", {{"dir", job.dir.string()}, {"id", job.id}});
  const json::Value done =
      studio.wait(job.id, [](const json::Value& j) { return j["state"] != "running" && j["state"] != "queued"; });
  ASSERT_EQ(done["state"], "done") << done.dump();
  // The resumed job has to end the old ffmpeg, or both would write to one file.
  EXPECT_TRUE(fakes::becomes_gone(orphan.pid()));
  const ffmpeg::MediaFacts facts = ffmpeg::probe(job.dir / "clip.m4a");
  EXPECT_EQ(facts.audio_codec, "aac");
  // The served sound lasts 3 seconds and the orphan's would run for 600, so the length tells whose
  // output was kept.
  EXPECT_NEAR(facts.duration_s, 3, 0.5);
}

// ---- a fake yt-dlp ------------------------------------------------------------

json::Value links(std::initializer_list<const char*> names) {
  json::Value info = {{"url", "https://example.com/list"}, {"title", "List"}, {"captions", json::Value::array()},
                      {"choices", json::Value::array()}, {"entries", json::Value::array()}};
  for (const char* name : names)
    info["entries"].push_back({{"url", std::string("https://example.com/") + name}, {"title", name}});
  return info;
}

// Details of a single video: with no entries, the link itself is what gets downloaded.
json::Value one_link(const std::string& name) {
  return {{"url", "https://example.com/" + name}, {"title", name}, {"captions", json::Value::array()},
          {"choices", json::Value::array()}, {"entries", json::Value::array()}};
}

TEST(DownloadCommands, PassesTheSpecifiedArgumentsAndShowsProgress) {
  // Runs once for each of the fake's two kinds, as the expected arguments differ with `modern`.
  for (bool modern : {true, false}) {
    fakes::FakeYtdlp ytdlp(modern);
    Studio studio;
    // Given before the start, so the fake does not hold this download at all.
    ytdlp.go("v");
    const json::Value job = studio.ok("download_start", request(one_link("v"), "720"))[0];
    const std::string id = job["id"];
    const json::Value done = studio.wait_state(id, "done");
    const fs::path dir = job["dir"].get<std::string>();
    const download::Settings settings = json::read<download::Settings>(job["settings"].dump());
    const download::ytdlp::Places places{dir, dir / ".work" / id, "v",
                                         ffmpeg::find_tool("ffmpeg").parent_path()};
    // The expected list comes from download_args with the settings in the job's record. This
    // checks that the job runs yt-dlp with its own settings and folders, not how the list is put
    // together.
    EXPECT_EQ(ytdlp.argv("v"), download::ytdlp::download_args(settings, places, modern)) << modern;

    // The job is done by now, but the wait also looks through earlier reports, so it finds one
    // from the middle of the download.
    const json::Value shown = studio.wait(id, [](const json::Value& j) { return j["part_fraction"] != 0.0; });
    EXPECT_EQ(shown["note"], "1.0 of 5.2 MB \u00B7 about 12 seconds left");
    EXPECT_NEAR(shown["part_fraction"].get<double>(), 0.18, 1e-6);
    std::vector<std::string> texts;
    for (const auto& line : done["log"]) texts.push_back(line["text"]);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[download] Destination: somewhere"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), ""), texts.end());
    EXPECT_EQ(done["output"], (dir / "v.mp4").string());
  }
}

TEST(DownloadCommands, AnnouncesADoneDownloadInsteadOfFetchingItAgain) {
  fakes::FakeYtdlp ytdlp;
  Studio studio;
  ytdlp.go("v");
  const std::string id = studio.ok("download_start", request(one_link("v"), "720"))[0]["id"];
  studio.wait_state(id, "done");
  while (!studio.fake.app.running.with_id(id).empty()) std::this_thread::sleep_for(5ms);
  // Counted after the job has left the running set, so the second start cannot be answered as a
  // download still under way.
  const std::size_t before = studio.fake.shell.payloads("job://progress").size();

  const json::Value again = studio.ok("download_start", request(one_link("v"), "720"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["state"], "done");
  EXPECT_TRUE(studio.fake.app.running.with_id(id).empty());
  const auto reports = studio.fake.shell.payloads("job://progress");
  // Exactly one more report, equal to the reply, tells the window about the finished job; the
  // fake's single run shows that nothing was fetched again.
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(json::parse(reports.back()), again[0]);
  EXPECT_EQ(ytdlp.runs(), 1u);
}

TEST(DownloadCommands, LeavesTheRecordAndFilesOfARunningDownloadUntouched) {
  Studio studio;
  // Another studio runs the download of this link: its record, its partial
  // file and its hold. The site has renamed the video since.
  download::Choices choices;
  choices.rights = true;
  const download::Video video =
      download::videos(studio.dir, json::read<download::ytdlp::Info>(one_link("v").dump()), choices).at(0);
  Job theirs = video.build();
  theirs.state = jobs::JobState::Running;
  theirs.save();
  const fs::path partial = theirs.work_dir() / "v.f137.mp4.part";
  write_text(partial, "partial");
  const fs::path record = Job::path(theirs.dir, theirs.id);
  const std::string saved = read_text(record);
  // The link is the same and the title is new. The request must still be matched to the job saved
  // under the title "v", and not start a second download under the new name.
  json::Value renamed = one_link("v");
  renamed["title"] = "v, renamed";
  {
    // Keeps the job's hold file taken for this block, as a studio in another process would. It is
    // ended before the next part, where the same job counts as running here.
    OtherHolder other(jobs::hold_file(theirs.dir, theirs.id));
    EXPECT_EQ(studio.error("download_start", request(renamed, "720")), jobs::kRunsElsewhere);
    EXPECT_EQ(read_text(record), saved);
    EXPECT_EQ(read_text(partial), "partial");
    other.kill();
  }

  // Running in this studio: answered as saved, and left as it is too.
  studio.fake.app.running.add({theirs.dir, theirs.id}, std::stop_source());
  const json::Value reply = studio.ok("download_start", request(renamed, "720"));
  studio.fake.app.running.remove({theirs.dir, theirs.id});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["state"], "running");
  // The old title shows that the reply is the saved record and was not rebuilt from the new
  // request.
  EXPECT_EQ(reply[0]["settings"]["title"], "v");
  EXPECT_EQ(read_text(record), saved);
  EXPECT_EQ(read_text(partial), "partial");
}

TEST(DownloadCommands, ClearsOnlyFinishedDownloadJobs) {
  Studio studio;
  const fs::path film = studio.dir / "Film";
  // Saves a job's record together with a file in its work folder, so the test can tell whether
  // clearing removed both or left both.
  auto saved = [&](const std::string& id, jobs::JobState state, Tool tool = Tool::Download) {
    Job job;
    job.id = id;
    job.tool = tool;
    job.dir = film;
    job.state = state;
    job.save();
    write_text(job.work_dir() / "partial", "x");
    return job;
  };
  const Job done = saved("download-aaaaaaaaaaaa", jobs::JobState::Done);
  const Job paused = saved("download-bbbbbbbbbbbb", jobs::JobState::Paused);
  const Job transcribe = saved("transcribe-cccccccccccc", jobs::JobState::Done, Tool::Transcribe);
  // A record whose file is named for one job but which says it is another.
  const Job other = saved("download-dddddddddddd", jobs::JobState::Done);
  // The copy keeps "download-dddddddddddd" as the id inside, so the name of the file and its
  // content disagree. Clearing by either name alone could remove the wrong job's work.
  fs::copy_file(Job::path(film, other.id), Job::path(film, "download-eeeeeeeeeeee"));
  // A file outside the film's jobs that a ".." in the id would reach.
  write_text(film / ".work" / "x.json", read_text(Job::path(film, done.id)));

  // Builds the argument as the command reads it: a list of [folder, id] pairs, here all in the one
  // film.
  auto pairs = [&](std::initializer_list<std::string> ids) {
    json::Value list = json::Value::array();
    for (const auto& id : ids) list.push_back(json::Value::array({film.string(), id}));
    return json::Value{{"jobs", list}};
  };
  // None of these may be cleared: an id that leads out of the jobs folder, a paused job, another
  // tool's job, a record that names another job, and an id with no record. They are passed over
  // without an error, and the reply is null as for a real clearing.
  EXPECT_TRUE(studio.ok("download_clear", pairs({"../x", paused.id, transcribe.id, "download-eeeeeeeeeeee",
                                                 "download-ffffffffffff"}))
                  .is_null());
  for (const std::string& id : {paused.id, transcribe.id, other.id, std::string("download-eeeeeeeeeeee")})
    EXPECT_TRUE(fs::exists(Job::path(film, id))) << id;
  for (const Job& job : {paused, transcribe, other}) EXPECT_TRUE(fs::exists(job.work_dir() / "partial")) << job.id;
  EXPECT_TRUE(fs::exists(film / ".work" / "x.json"));

  EXPECT_TRUE(studio.ok("download_clear", pairs({done.id})).is_null());
  EXPECT_FALSE(fs::exists(Job::path(film, done.id)));
  EXPECT_FALSE(fs::exists(done.work_dir()));
  EXPECT_TRUE(fs::exists(Job::path(film, paused.id)));
  EXPECT_TRUE(studio.ok("download_clear", {{"jobs", json::Value::array()}}).is_null());
  // A pair without its id fails while the arguments are read, unlike an unknown id, which is
  // passed over.
  const json::Value short_pair = {{"jobs", json::Value::array({json::Value::array({film.string()})})}};
  EXPECT_NE(studio.error("download_clear", short_pair).find("invalid args `jobs`"), std::string::npos);
}

TEST(DownloadCommands, RefusesARequestThatDoesNotRead) {
  Studio studio;
  json::Value req = request(one_link("v"), "480");
  EXPECT_NE(studio.error("download_start", req).find("invalid args `req`"), std::string::npos);
  req = request(one_link("v"), "720");
  req["req"]["rights"] = false;
  EXPECT_EQ(studio.error("download_start", req),
            "Tick \u201CI own this video or have permission to reuse it\u201D first. Nothing was downloaded.");
  req = request(one_link("v"), "720");
  req["req"]["info"].erase("title");
  EXPECT_NE(studio.error("download_start", req).find("invalid args `req`"), std::string::npos);
  // None of the three refusals may leave a film folder behind, so the checks have to come before
  // anything is written.
  EXPECT_TRUE(fs::is_empty(studio.dir));
}

// ---- one download at a time ----------------------------------------------------

// Starts a playlist of two on the fake and tells which one took the slot.
struct Two {
  // Declared before the studio, so the fake is in place when the studio is built and is taken away
  // after it.
  fakes::FakeYtdlp ytdlp;
  Studio studio;
  std::string first, second;          // "a" or "b"
  std::string first_id, second_id;

  // Either download may win the slot, so the tests speak of `first` and `second` and not of "a"
  // and "b". The reply follows the playlist's order: if "b" starts first, its id is in reply[1]
  // and that of "a" in reply[0].
  Two() {
    const json::Value reply = studio.ok("download_start", request(links({"a", "b"}), "720"));
    EXPECT_EQ(reply.size(), 2u);
    testing::within(testing::hang_bound(), [&] { return ytdlp.started("a") || ytdlp.started("b"); });
    first = ytdlp.started("a") ? "a" : "b";
    second = first == "a" ? "b" : "a";
    first_id = reply[first == "a" ? 0 : 1]["id"];
    second_id = reply[first == "a" ? 1 : 0]["id"];
    // If neither has started in time, `first` falls to "b" by default, and this check reports it.
    EXPECT_TRUE(ytdlp.started(first));
    // Once this note is shown, the second is known to be waiting for the slot, so each test begins
    // from the same state.
    studio.wait_note(second_id, "Waiting for the download before it");
  }
};

TEST(ConcurrentDownloads, RunOneAfterTheOtherUntilTheFirstHasRecordedItsFiles) {
  Two two;
  // That something does not happen can only be seen by giving it time: a second download that
  // ignored the slot would most likely start within this pause.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(two.ytdlp.started(two.second));
  two.ytdlp.go(two.first);
  ASSERT_TRUE(two.ytdlp.wait_started(two.second));
  // The slot is held until the first has recorded its files.
  EXPECT_EQ(manifest::Film::open(two.studio.dir / two.first).manifest.files.count(two.first + ".mp4"), 1u);
  two.studio.wait_state(two.first_id, "done");
  two.ytdlp.go(two.second);
  two.studio.wait_state(two.second_id, "done");
}

TEST(ConcurrentDownloads, PausingTheWaitingOneLeavesTheFirstAlone) {
  Two two;
  const auto asked = std::chrono::steady_clock::now();
  two.studio.ok("pause_job", {{"id", two.second_id}});
  two.studio.wait_state(two.second_id, "paused");
  // The first download is still held by the fake, so a pause that had to wait for the slot would
  // not end in time.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(5s));
  EXPECT_EQ(two.studio.index_of(two.first_id, [](const json::Value& j) { return j["state"] == "paused"; }), SIZE_MAX);
  two.ytdlp.go(two.first);
  two.studio.wait_state(two.first_id, "done");
  // The end of the first frees the slot. The paused job must not take it, and gets a moment to
  // show whether it does.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(two.ytdlp.started(two.second));
}

TEST(ConcurrentDownloads, PausingTheFirstStartsTheSecondAtOnce) {
  Two two;
  two.studio.ok("pause_job", {{"id", two.first_id}});
  two.studio.wait_state(two.first_id, "paused");
  // The first was not given its go file, so the pause alone must have stopped it and freed the
  // slot.
  EXPECT_TRUE(two.ytdlp.wait_started(two.second));
  two.ytdlp.go(two.second);
  two.studio.wait_state(two.second_id, "done");
  EXPECT_FALSE(fs::exists(two.studio.dir / two.first / (two.first + ".mp4")));
}

}  // namespace
}  // namespace varnelle::testing::download_test
