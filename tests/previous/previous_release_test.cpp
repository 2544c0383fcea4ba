// The library a user of the previous release left, opened by this studio
// after an update: each job kind's film in the state the user left it
// (tests/data/previous-release, made as its README says), continued as the
// page continues it, through the command table against the fake services:
// Resume, the same start again, Run again, publishing, a full dub's Go on.
// Whatever the previous release was paid for or posted is never paid for or
// posted again.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "commands/poster.hpp"
#include "core/engines/gemini.hpp"
#include "core/keys.hpp"
#include "core/media/probe.hpp"
#include "core/publish/client.hpp"
#include "core/sweep.hpp"
#include "fakes/assemblyai_service.hpp"
#include "fakes/gemini_stt_service.hpp"
#include "fakes/gemini_translator.hpp"
#include "fakes/scribe_service.hpp"
#include "fakes/site.hpp"
#include "fakes/voice_service.hpp"
#include "support/files.hpp"
#include "support/studio.hpp"
#include "support/bounds.hpp"

namespace varnelle::previous_release {
namespace {
namespace fs = std::filesystem;

// Where the library was made: its job ids and kept answers are keyed by
// absolute paths, and its publishing by the site's address, as a user's are.
const fs::path kRoot = "/tmp/varnelle-previous-release";
constexpr int kSitePort = 29417;
constexpr int kVideoPort = 29418;  // where the video of the download was served
constexpr std::uint32_t kUnusable = 7;  // the line of the shorter run whose retry was cut off

fs::path fixture() { return fs::path(__FILE__).parent_path() / "../data/previous-release"; }

std::string khmer_of(std::uint32_t n) { return "\u1781\u17D2\u1798\u17C2\u179A " + std::to_string(n); }
std::string shorter_of(std::uint32_t n) { return "\u1781\u17D2\u179B\u17B8 " + std::to_string(n); }

// The library back where it was made, opened by a new studio as a start
// opens it (the sweep first), for as long as this lives. One test at a
// time holds the folder, in any process.
class Library {
  // Held from first to last: the studio comes and goes inside it.
  struct Lock {
    int fd = ::open((kRoot.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    Lock() {
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("no lock on " + kRoot.string());
    }
    ~Lock() { ::close(fd); }  // lets the lock go
  } lock_;

 public:
  testing::Studio studio{testing::Studio::AsSaved{}};

  Library() {
    fs::remove_all(kRoot);
    fs::create_directories(kRoot);
    fs::copy(fixture() / "library", kRoot / "library", fs::copy_options::recursive);
    fs::create_directories(studio.shell.config_dir());
    fs::copy_file(fixture() / "settings.json", studio.shell.config_dir() / "settings.json",
                  fs::copy_options::overwrite_existing);
    for (const keys::KeyId id :
         {keys::KeyId::Gemini, keys::KeyId::AssemblyAi, keys::KeyId::Kiri, keys::KeyId::ElevenLabs}) {
      studio.keys.set(id, "k-test");
      keys::remember(id, "k-test");
    }
    sweep_library(studio.app);
  }
  ~Library() {
    std::error_code ignored;
    fs::remove_all(kRoot, ignored);
  }

  static fs::path film(const std::string& name) { return kRoot / "library" / name; }

  // The job of `film` that is not done, as the jobs list shows it.
  json::Value unfinished(const std::string& name) {
    json::Value found;
    for (const json::Value& job : studio.ok("list_jobs", json::Value::object()))
      if (fs::path(job["dir"].get<std::string>()) == film(name) && job["state"] != "done") {
        EXPECT_TRUE(found.is_null()) << name << " has two unfinished jobs";
        found = job;
      }
    EXPECT_FALSE(found.is_null()) << name << " has no unfinished job";
    return found;
  }

  // Runs job `id` on (resume_job) to its end: its last report.
  json::Value resume(const std::string& id, const std::string& film_name) {
    const std::map<std::string, std::size_t> before = ends();
    studio.ok("resume_job", {{"dir", film(film_name).string()}, {"id", id}});
    return finish(id, before);
  }
  // Starts `command` and waits for its job's end (the first job's, of a
  // command that starts several): its last report.
  json::Value start(const std::string& command, const json::Value& args) {
    const std::map<std::string, std::size_t> before = ends();
    const json::Value reply = studio.ok(command, args);
    return finish((reply.is_array() ? reply[0] : reply)["id"], before);
  }
  // Sends `answer` to the full dub of `film_name` (null: Go on) and waits
  // until its task has ended: the state it rests in, as chain.json holds it.
  json::Value go_on(const std::string& film_name, const json::Value& answer) {
    const fs::path dir = film(film_name);
    studio.ok("chain_run", {{"dir", dir.string()}, {"answer", answer}});
    // The task is registered before chain_run answers and leaves once its
    // last state is saved.
    const auto until = std::chrono::steady_clock::now() + testing::hang_bound();
    while (studio.chains.contains(dir) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(studio.chains.contains(dir)) << "the full dub of " << film_name << " never rests";
    return json::parse(testing::read_text(dir / ".work" / "chain.json"))["state"];
  }

 private:
  static bool ended(const json::Value& job) {
    return job["state"] == "done" || job["state"] == "failed" || job["state"] == "paused";
  }
  // How many times each job has ended so far, by its id.
  std::map<std::string, std::size_t> ends() const {
    std::map<std::string, std::size_t> out;
    for (const std::string& payload : studio.shell.payloads("job://progress"))
      if (const json::Value job = json::parse(payload); ended(job)) ++out[job["id"]];
    return out;
  }
  // The next end of job `id` after those in `before`.
  json::Value finish(const std::string& id, const std::map<std::string, std::size_t>& before) {
    const auto it = before.find(id);
    const json::Value last = studio.wait(id, ended, it == before.end() ? 0 : it->second);
    studio.settle(id);
    return last;
  }
};

json::Value plan(const std::string& film, const std::string& kind, std::optional<std::vector<std::uint32_t>> only,
                 bool fit = true) {
  json::Value p = {{"dir", Library::film(film).string()},
                   {"kind", kind},
                   {"from", "en"},
                   {"register", "spoken"},
                   {"fit_length", fit},
                   {"whole_scene", false},
                   {"confirmed_usd", 1.0}};
  p["only"] = only ? json::Value(*only) : json::Value();
  return {{"plan", p}};
}

std::set<std::uint32_t> cues(std::uint32_t first, std::uint32_t last) {
  std::set<std::uint32_t> out;
  for (std::uint32_t n = first; n <= last; ++n) out.insert(n);
  return out;
}

// Each film's unfinished translation, continued by Resume or by the same
// start from the Translate screen, or after a Run again of the finished run
// beside it (which asks its own cues anew, and gives the same Khmer): no cue
// whose answer the previous release kept is asked again, and the run ends
// with the Khmer the service gave.
TEST(PreviousRelease, ATranslationAnswersFromWhatThePreviousReleaseKept) {
  struct Case {
    const char* name;
    std::string film;
    json::Value start;                // the same start again; null: Resume
    std::set<std::uint32_t> kept;      // cues whose answer the library holds
    std::string (*line)(std::uint32_t);  // what the service answers for a cue
    std::string product;                // where the run writes its lines, in the film folder
    json::Value first = nullptr;        // a run again before, to its end
    std::uint32_t first_asks = 0;       // a cue it asks anew
  };
  const std::string kProposals = ".work/translate/s.km.srt.proposals.json";  // a shorter run's
  std::set<std::uint32_t> shorter_kept = cues(1, 50);
  shorter_kept.erase(kUnusable);
  std::set<std::uint32_t> some_kept = cues(1, 50);
  const Case cases[] = {
      {"shorter lines paused in a retry, resumed", "Shorter", nullptr, shorter_kept, shorter_of, kProposals},
      {"shorter lines paused in a retry, started again", "Shorter", plan("Shorter", "shorter", std::nullopt),
       shorter_kept, shorter_of, kProposals},
      {"a whole-file run beside a run of some cues, resumed", "SomeCues", nullptr, some_kept, khmer_of, "s.km.srt"},
      {"a whole-file run beside a run of some cues, started again", "SomeCues",
       plan("SomeCues", "translate", std::nullopt), some_kept, khmer_of, "s.km.srt"},
      {"a whole-file run resumed after a run again of the cues beside it", "SomeCues", nullptr, some_kept,
       khmer_of, "s.km.srt", plan("SomeCues", "translate", std::vector<std::uint32_t>{3, 4}), 3},
      {"shorter lines resumed after a run again of the translation", "Shorter", nullptr, shorter_kept, shorter_of,
       kProposals, plan("Shorter", "translate", std::nullopt, false), 1},
      {"a run that met a full disk, tried again", "FullDisk", nullptr, cues(1, 50), khmer_of, "s.km.srt"},
  };
  for (const Case& c : cases) {
    Library library;
    fakes::GeminiTranslator gemini;
    if (!c.first.is_null()) {
      gemini.answer([](std::uint32_t n, int) { return khmer_of(n); });
      EXPECT_EQ(library.start("start_translate", c.first)["state"], "done") << c.name;
      EXPECT_EQ(gemini.asked_for(c.first_asks), 1) << c.name << ": a run again asks anew";
    }
    gemini.answer([&c](std::uint32_t n, int) { return c.line(n); });
    const json::Value ended = c.start.is_null()
                                  ? library.resume(library.unfinished(c.film)["id"], c.film)
                                  : library.start("start_translate", c.start);
    EXPECT_EQ(ended["state"], "done") << c.name << ": " << ended.dump();
    std::vector<std::uint32_t> again;
    for (const std::uint32_t n : c.kept)
      if (gemini.asked_for(n) > 0) again.push_back(n);
    EXPECT_TRUE(again.empty()) << c.name << ": cues asked again: " << fmt::format("{}", fmt::join(again, ","));
    const std::string lines = testing::read_text(Library::film(c.film) / c.product);
    EXPECT_NE(lines.find(c.line(60)), std::string::npos) << c.name;
  }
}

// A line's shorter and closer suggestions, asked with "fit to length" on
// before the update, are given again without a request.
TEST(PreviousRelease, ALinesSuggestionsAreNotAskedAgain) {
  Library library;
  fakes::GeminiTranslator gemini;
  gemini.answer([](std::uint32_t n, int) { return shorter_of(n); });
  const json::Value shown = library.studio.ok(
      "translate_alternatives", {{"plan", plan("Shorter", "translate", std::nullopt)["plan"]}, {"n", 5}});
  EXPECT_EQ(shown["shorter"], shorter_of(5));
  EXPECT_EQ(shown["closer"], shorter_of(5));
  EXPECT_EQ(gemini.asked(), 0u);
}

// A transcription paused while the service made the transcript (AssemblyAI's
// id kept, or Gemini's interaction begun): neither Resume nor the same
// start uploads or asks again; each waits for the transcript it asked for.
TEST(PreviousRelease, ATranscriptionWaitsForTheTranscriptItAskedFor) {
  struct Case {
    const char* film;
    const char* engine;
  };
  for (const Case c : {Case{"Transcribe", "assemblyai"}, Case{"TranscribeGemini", "gemini"}})
    for (const bool resume : {true, false}) {
      Library library;
      fakes::AssemblyAiService assemblyai;
      fakes::GeminiSttService gemini;
      const json::Value req = {{"dir", Library::film(c.film).string()},
                               {"language", nullptr},
                               {"speakers", nullptr},
                               {"max_chars", 42},
                               {"max_secs", 7},
                               {"engine", c.engine},
                               {"strip_music", false},
                               {"confirmed_usd", 1.0}};
      const json::Value ended = resume ? library.resume(library.unfinished(c.film)["id"], c.film)
                                       : library.start("start_transcribe", {{"req", req}});
      const std::string name = std::string(c.engine) + (resume ? ", resumed" : ", started again");
      EXPECT_EQ(ended["state"], "done") << name << ": " << ended.dump();
      EXPECT_EQ(assemblyai.uploads + assemblyai.requests + gemini.uploads, 0) << name;
      const auto requests = gemini.server.requests();
      const auto asks = std::count_if(requests.begin(), requests.end(), [](const testing::SeenRequest& r) {
        return r.method == "POST" && r.path == "/v1beta/interactions";
      });
      EXPECT_EQ(asks, 0) << name;
      EXPECT_GT(assemblyai.polls + gemini.looks, 0) << name << ": the transcript asked for is waited for";
    }
}

// Answers the previous release was given outside any job: Gemini's guess of
// the speakers' sex, and a poster drawn but not yet saved. Asked again, each
// is given back without a request.
TEST(PreviousRelease, AGuessAndADrawingAreNotAskedAgain) {
  Library library;
  fakes::GeminiSttService gemini;
  gemini.content = R"({"speakers":[{"tag":"S1","gender":"female"},{"tag":"S2","gender":"male"}]})";
  gemini::set_base_for_tests(gemini.server.url("/v1beta"));
  const json::Value guessed = library.studio.ok(
      "voice_guess_sex", {{"dir", Library::film("Guess").string()}, {"with", "gemini"}, {"confirmedUsd", 0.01}});
  gemini::set_base_for_tests(std::nullopt);
  EXPECT_EQ(guessed["S1"]["gender"], "male") << "what the previous release was told";
  EXPECT_EQ(guessed["S2"]["gender"], "female");
  EXPECT_TRUE(gemini.server.requests().empty());

  testing::FakeServer images;
  images.routes().Post("/v1/images/edits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"b64_json":"AAAA"}],"usage":{"output_tokens":1000}})", "application/json");
  });
  images.start();
  library.studio.keys.set(keys::KeyId::OpenAi, "sk-test");
  const json::Value args = {{"image", (Library::film("Publish") / "art.png").string()},
                            {"kind", "poster"},
                            {"quality", "high"},
                            {"title", "Tea Time"},
                            {"confirmedUsd", 1.0}};
  const commands::Answer drawn = commands::run_body(
      library.studio.app,
      [&](App& app, const commands::Args& a) { return commands::poster_draw(app, a, images.url("/v1")); },
      commands::Args("poster_draw", args));
  ASSERT_TRUE(drawn.ok) << drawn.json;
  EXPECT_EQ(json::parse(drawn.json)["png_b64"], "iVBORw==") << "the drawing the previous release was paid for";
  EXPECT_TRUE(images.requests().empty());
}

// A voicing paused in its second line: Resume speaks only the lines not yet
// spoken, and voicing the same lines again speaks none.
TEST(PreviousRelease, AVoicingSpeaksOnlyWhatWasNotSpoken) {
  Library library;
  fakes::VoiceService kiri("/audio/speech", {{200, fakes::tone_wav(48000)}});
  const fakes::ScopedEnv url("VARNELLE_KIRI_URL", kiri.url());
  const json::Value resumed = library.resume(library.unfinished("Voice")["id"], "Voice");
  EXPECT_EQ(resumed["state"], "done") << resumed.dump();
  EXPECT_EQ(kiri.answered(), 2u) << "the first line was spoken before the update";

  const fs::path dir = Library::film("Voice");
  const json::Value draft = library.studio.ok("voice_open", {{"dir", dir.string()}})["draft"];
  const json::Value again =
      library.start("start_voice", {{"req", {{"dir", dir.string()}, {"draft", draft}, {"confirmed_usd", 1.0}}}});
  EXPECT_EQ(again["state"], "done") << again.dump();
  EXPECT_EQ(kiri.answered(), 2u) << "every line's clip is kept";
}

// A finished render, run again: its record and settings still read.
TEST(PreviousRelease, ARenderRunsAgain) {
  Library library;
  const fs::path dir = Library::film("Render");
  std::string id;
  for (const json::Value& job : library.studio.ok("list_jobs", json::Value::object()))
    if (fs::path(job["dir"].get<std::string>()) == dir) id = job["id"];
  ASSERT_FALSE(id.empty());
  const json::Value record = json::parse(testing::read_text(dir / ".work" / "jobs" / (id + ".json")));
  const json::Value ended = library.start("start_combine", {{"settings", record["settings"]}});
  EXPECT_EQ(ended["state"], "done") << ended.dump();
  EXPECT_EQ(ended["id"], id);
  EXPECT_TRUE(fs::exists(dir / "film.km.mp4"));
}

// A publish the site refused half-way, after it made the series and took the
// first episode: Try again adds only the second, into that series; and
// publishing the same again adds nothing, whether the series is asked for as
// before or chosen from the site's list.
TEST(PreviousRelease, APublishPostsNothingTwice) {
  Library library;
  testing::FakeSite site(false, kSitePort);
  // The site as the previous release left it.
  const json::Value was = json::parse(testing::read_text(fixture() / "site.json"));
  ASSERT_EQ(was["created"], 1);
  ASSERT_EQ(was["episodes"].size(), 1u);
  site.add_series({{"id", 41}, {"title", "Tea Time"}, {"slug", "tea-time"}, {"published", 0}, {"episodes", 1},
                   {"last_season", 1}});
  library.studio.keys.set(keys::KeyId::Sorella, site.password);
  keys::remember(keys::KeyId::Sorella, site.password);

  const json::Value job = library.unfinished("Publish");
  const json::Value ended = library.resume(job["id"], "Publish");
  EXPECT_EQ(ended["state"], "done") << ended.dump();
  EXPECT_TRUE(site.created().empty()) << "the series was made before the update";
  ASSERT_EQ(site.episodes().size(), 1u);
  EXPECT_EQ(site.episodes()[0]["title"], "Two");
  EXPECT_EQ(site.episodes()[0]["series_id"], 41);

  const fs::path file = Library::film("Publish") / ".work" / "jobs" / (job["id"].get<std::string>() + ".json");
  const json::Value record = json::parse(testing::read_text(file));
  json::Value chosen = record["settings"];
  chosen["series_id"] = 41;
  for (const json::Value& request : {record["settings"], chosen}) {
    const json::Value again = library.start("start_publish", {{"settings", request}});
    EXPECT_EQ(again["state"], "done") << again.dump();
    EXPECT_TRUE(site.created().empty());
    EXPECT_EQ(site.episodes().size(), 1u) << "both episodes are on the site: " << request.dump();
  }
  keys::remember(keys::KeyId::Sorella, std::nullopt);
}

// The site as site.json keeps it for `film`: its series, and the episodes
// it holds, sent again by another studio so that they count and list as
// they did; it lists a series' episodes when `listing` is true. The studio
// is signed in to it; the film's unfinished job, and the request it holds.
std::pair<json::Value, json::Value> put_back(Library& library, testing::FakeSite& site, const std::string& film,
                                             bool listing) {
  library.studio.keys.set(keys::KeyId::Sorella, site.password);
  keys::remember(keys::KeyId::Sorella, site.password);
  const json::Value was = json::parse(testing::read_text(fixture() / "site.json"))[film];
  if (listing) site.serve_episode_listing();
  for (json::Value series : was["series"]) {
    series["episodes"] = 0;
    site.add_series(series);
  }
  const publish::Client other = publish::Client::login(site.url(), site.email, site.password);
  for (const json::Value& e : was["episodes"])
    other.add_episode(e["series_id"], e["video"], e["duration"], e["title"], std::nullopt);
  const json::Value job = library.unfinished(film);
  const fs::path file = Library::film(film) / ".work" / "jobs" / (job["id"].get<std::string>() + ".json");
  return {job, json::parse(testing::read_text(file))["settings"]};
}

// How many times the site was sent an episode titled `title`.
std::ptrdiff_t sent(const testing::FakeSite& site, const std::string& title) {
  const auto posts = site.requests("POST", "/api/admin/episodes");
  return std::count_if(posts.begin(), posts.end(),
                       [&](const testing::SeenRequest& r) { return json::parse(r.body)["title"] == title; });
}

// A new series whose second episode, "Low Tide", the site added while a
// gateway answered 502, and whose ask the previous release let go of: Try
// again, or publishing again with a third episode added, never posts it
// blind. Nothing on the site tells it from another's (the ask kept neither
// the count nor the upload), so the job stops for the user's choice, and
// "It is on the site" finishes it with one "Low Tide".
TEST(PreviousRelease, AnEpisodeAGatewayLostTheAnswerOfIsNotPostedAgain) {
  struct Case {
    const char* name;
    bool listing;  // the site lists a series' episodes
    bool third;    // published again with a third episode, not resumed
  };
  const Case cases[] = {{"resumed, on a site without the episode listing", false, false},
                        {"resumed, on a site with it", true, false},
                        {"published again with a third episode", false, true}};
  for (const Case& c : cases) {
    Library library;
    testing::FakeSite site(false, kSitePort);
    auto [job, request] = put_back(library, site, "PublishGateway", c.listing);
    EXPECT_EQ(job["error"], "The site answered 502 Bad Gateway.");

    if (c.third) {
      const fs::path third = Library::film("PublishGateway") / "ep3.mp4";
      fs::copy_file(Library::film("PublishGateway") / "ep1.mp4", third);
      request["episodes"].push_back({{"path", third.string()}, {"title", "Slack Water"}});
    }
    const json::Value stopped = c.third ? library.start("start_publish", {{"settings", request}})
                                        : library.resume(job["id"], "PublishGateway");
    EXPECT_EQ(stopped["state"], "failed") << c.name;
    EXPECT_TRUE(stopped.value("error", "").starts_with(
        "The site's answer to adding episode 2 \"Low Tide\" to series 42 was lost, and the series now lists 2 "
        "episodes, so the studio cannot tell whether the site added it."))
        << c.name << ": " << stopped.value("error", "");
    EXPECT_EQ(sent(site, "Low Tide"), 1) << c.name << ": posted blind";

    const json::Value ended = library.start("start_publish", {{"settings", request}, {"settle", "on_site"}});
    EXPECT_EQ(ended["state"], "done") << c.name << ": " << ended.dump();
    EXPECT_EQ(sent(site, "Low Tide"), 1) << c.name;
    EXPECT_EQ(sent(site, "High Tide"), 1) << c.name;
    EXPECT_EQ(sent(site, "Slack Water"), c.third ? 1 : 0) << c.name;
    EXPECT_TRUE(site.created().empty()) << c.name;
    keys::remember(keys::KeyId::Sorella, std::nullopt);
  }
}

// A new series "Quay Nights" that the site made (43) while a gateway
// answered 502, and whose ask the previous release let go of: Try again
// makes no second series. The site lists 43 under the web address asked
// for, which nothing tells from a series that was there before, so the job
// says so; the user then chooses it on the site, and its episode goes there,
// or gives the series another address, and a series of that address is made.
TEST(PreviousRelease, ASeriesAGatewayLostTheAnswerOfIsNotMadeAgain) {
  for (const bool on_the_site : {true, false}) {
    const std::string name = on_the_site ? "chosen on the site" : "another address";
    Library library;
    testing::FakeSite site(false, kSitePort);
    const auto [job, request] = put_back(library, site, "PublishSeriesGateway", false);

    const json::Value stopped = library.resume(job["id"], "PublishSeriesGateway");
    EXPECT_EQ(stopped.value("error", ""),
              "The site's answer to making the series \"Quay Nights\" was lost, and the site now lists series 43 "
              "under its web address \"quay-nights\", which may be another folder's or have been there before. If "
              "it is this film's series, choose it under \"A series already on the site\"; if not, give this series "
              "another web address (slug) of its own, then publish again.");
    EXPECT_TRUE(site.created().empty()) << "a second series is made";

    json::Value changed = request;
    if (on_the_site)
      changed["series_id"] = 43;
    else
      changed["series"]["slug"] = "quay-nights-at-sea";
    const json::Value ended = library.start("start_publish", {{"settings", changed}});
    EXPECT_EQ(ended["state"], "done") << name << ": " << ended.dump();
    EXPECT_EQ(site.created().size(), on_the_site ? 0u : 1u) << name;
    ASSERT_EQ(site.episodes().size(), 1u) << name;
    EXPECT_EQ(site.episodes()[0]["series_id"], on_the_site ? 43 : 44) << name;
    EXPECT_EQ(site.episodes()[0]["title"], "Moorings") << name;
    keys::remember(keys::KeyId::Sorella, std::nullopt);
  }
}

// An AssemblyAI transcription whose transcript request the service refused
// (its key): the update keeps AssemblyAI's words, for nothing was billed,
// and Try again with a good key asks for the transcript once.
TEST(PreviousRelease, ATranscriptionTheServiceRefusedKeepsItsWords) {
  Library library;
  const json::Value job = library.unfinished("TranscribeRefused");
  EXPECT_EQ(job["error"], "AssemblyAI did not accept the key (Invalid API key). Save a new key, then resume.");
  EXPECT_EQ(job["state"], "failed");
  std::size_t notes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Library::film("TranscribeRefused") / ".work" / "paid"))
    notes += entry.path().extension() == ".asked";
  EXPECT_EQ(notes, 0u) << "the refused call's note is dropped";

  fakes::AssemblyAiService assemblyai;
  const json::Value ended = library.resume(job["id"], "TranscribeRefused");
  EXPECT_EQ(ended["state"], "done") << ended.dump();
  EXPECT_EQ(assemblyai.uploads, 0) << "the sound the service holds is not sent again";
  EXPECT_EQ(assemblyai.requests, 1) << "the transcript is asked for once";
}

// A plan the previous release saved ahead on Voice, "Speed up to" moved from
// 1.2 to 1.3 in the same save as a line typed into cue 2: Voice shows it, and
// it stays whatever becomes of the lines next, the typed line put back to the
// translation's included.
TEST(PreviousRelease, AVoicePlanSavedAheadStaysAsVoiceShowedIt) {
  const fs::path dir = Library::film("VoiceAhead");
  const std::string srt = (dir / "s.km.srt").string();
  const auto save = [&](std::uint32_t n, const std::string& text, bool edited) {
    return std::pair<std::string, json::Value>{
        "translate_save", {{"path", srt}, {"edits", {{{"n", n}, {"text", text}, {"edited", edited}}}}}};
  };
  const auto put_back = save(2, khmer_of(2), false);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json::Value>> steps;
  };
  const Case cases[] = {
      {"a put-back in two saves", {save(2, "\u1790\u17D2\u1798\u17B8", true), put_back}},
      {"a put-back, then an edit of another cue", {put_back, save(3, "\u1790\u17D2\u1798\u17B8", true)}},
      {"a put-back, then another cue edited and put back",
       {put_back, save(3, "\u1790\u17D2\u1798\u17B8", true), save(3, khmer_of(3), false)}},
      {"a put-back, then Keep on Translate", {put_back, {"translate_keep", {{"path", srt}}}}},
      {"a put-back, then Keep on Voice", {put_back, {"voice_keep", {{"dir", dir.string()}}}}},
      {"a put-back, then a save of another cue unchanged", {put_back, save(3, khmer_of(3), false)}},
  };
  for (const Case& c : cases) {
    Library library;
    const auto speed = [&] {
      return library.studio.ok("voice_open", {{"dir", dir.string()}})["draft"]["max_speed"].get<double>();
    };
    ASSERT_FLOAT_EQ(speed(), 1.3) << c.name << ": the plan saved with the typed line";
    for (const auto& [command, args] : c.steps) library.studio.ok(command, args);
    EXPECT_FLOAT_EQ(speed(), 1.3) << c.name;
  }
}

// An episode video the previous release uploaded whole, into a series on the
// site, whose adding the site refused: Resume, or the same start again, adds
// the episode with the video the site holds, and sends no byte of it again.
TEST(PreviousRelease, AnUploadedVideoIsNotUploadedAgain) {
  for (const bool resume : {true, false}) {
    Library library;
    testing::FakeSite site(false, kSitePort);
    const json::Value was = json::parse(testing::read_text(fixture() / "site.json"));
    for (const json::Value& series : was["series"]) site.add_series(series);
    library.studio.keys.set(keys::KeyId::Sorella, site.password);
    keys::remember(keys::KeyId::Sorella, site.password);
    // What the site holds: the upload as the previous release finished it,
    // under the id it gave the video then, of the video's modification time,
    // which the library's copy does not keep.
    ASSERT_EQ(was["uploads"].size(), 1u);
    const json::Value& upload = was["uploads"][0];
    const fs::path video = kRoot / "library" / upload["path"].get<std::string>();
    const std::string bytes = testing::read_text(video);
    const auto modified_s = upload["modified_s"].get<std::uint64_t>();
    const auto modified_ns = upload["modified_ns"].get<std::uint32_t>();
    const timespec times[2] = {{static_cast<time_t>(modified_s), modified_ns},
                               {static_cast<time_t>(modified_s), modified_ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, video.c_str(), times, 0), 0);
    ASSERT_EQ(upload["id"], publish::upload_id(video, bytes.size(), modified_s)) << "in whole seconds then";
    const publish::Client client = publish::Client::login(site.url(), site.email, site.password);
    const std::string address =
        fmt::format("/api/upload?kind={}&id={}&total={}", upload["kind"].get<std::string>(),
                    upload["id"].get<std::string>(), bytes.size());
    client.send(client.req(http::Method::Get, address));
    http::Request chunk = client.req(http::Method::Post, address + "&offset=0");
    chunk.body = http::Body::bytes(bytes);
    client.send(chunk);
    ASSERT_EQ(site.stored(upload["name"]), bytes);
    const std::uint64_t sent = site.bytes_received();

    const json::Value job = library.unfinished("PublishUploaded");
    const fs::path file =
        Library::film("PublishUploaded") / ".work" / "jobs" / (job["id"].get<std::string>() + ".json");
    const json::Value ended =
        resume ? library.resume(job["id"], "PublishUploaded")
               : library.start("start_publish", {{"settings", json::parse(testing::read_text(file))["settings"]}});
    const std::string name = resume ? "resumed" : "started again";
    EXPECT_EQ(ended["state"], "done") << name << ": " << ended.dump();
    EXPECT_EQ(site.bytes_received(), sent) << name << ": the video was sent again";
    EXPECT_TRUE(site.stored("video/" + publish::upload_id(video, bytes.size(), modified_s, modified_ns)).empty())
        << name << ": the site keeps a second copy";
    ASSERT_EQ(site.episodes().size(), 1u) << name;
    EXPECT_EQ(site.episodes()[0]["video"], upload["name"]) << name;
    EXPECT_EQ(site.episodes()[0]["series_id"], 7) << name;
    keys::remember(keys::KeyId::Sorella, std::nullopt);
  }
}

// The video the previous release began to download, served as the site
// served it then, whole or from the byte a range request asks for.
struct ServedVideo {
  std::string bytes = testing::read_text(fixture() / "served" / "Download.mp4");
  testing::FakeServer server{kVideoPort};
  ServedVideo() {
    server.routes().Get("/Download.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(bytes.size(), "video/mp4",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + offset, length);
                               });
    });
    server.start();
  }
  // The ranges the requests for part of the video asked for.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const testing::SeenRequest& r : server.requests())
      if (r.has_header("Range")) out.push_back(r.header("Range"));
    return out;
  }
};

// The one file of `folder` whose name ends in `ending`.
fs::path only_file(const fs::path& folder, const std::string& ending) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().ends_with(ending)) found.push_back(entry.path());
  EXPECT_EQ(found.size(), 1u) << folder << " *" << ending;
  return found.empty() ? fs::path() : found[0];
}

// A download paused midway, with yt-dlp's partial file in its work folder:
// Resume from the jobs list, or the same link started again from the
// Download screen, asks the site only for the bytes after that part, and
// the film is the video the site serves.
TEST(PreviousRelease, ADownloadGoesOnFromThePartItFetched) {
  const fs::path kept = fixture() / "library" / "Download" / ".work";
  for (const bool resume : {true, false}) {
    Library library;
    ServedVideo site;
    const json::Value job = library.unfinished("Download");
    const std::uintmax_t fetched = fs::file_size(only_file(kept / job["id"].get<std::string>(), ".part"));
    ASSERT_GT(fetched, 0u);
    json::Value ended;
    if (resume) {
      ended = library.resume(job["id"], "Download");
    } else {
      const json::Value info =
          library.studio.ok("download_info", {{"url", site.server.url("/Download.mp4")}, {"playlist", false}});
      const json::Value request = {{"info", info},      {"quality", "720"},    {"audio_too", false},
                                   {"captions", false}, {"section", nullptr}, {"rights", true}};
      ended = library.start("download_start", {{"req", request}});
    }
    const std::string name = resume ? "resumed" : "started again";
    EXPECT_EQ(ended["state"], "done") << name << ": " << ended.dump();
    EXPECT_EQ(ended["id"], job["id"]) << name;
    // yt-dlp reads the link's facts from a request it does not read on,
    // and fetches with another: from the byte its partial file ends at.
    EXPECT_EQ(site.ranges(), std::vector<std::string>{fmt::format("bytes={}-", fetched)})
        << name << ": the part fetched before the update is asked for again";
    EXPECT_TRUE(testing::read_text(Library::film("Download") / "download.mp4") == site.bytes)
        << name << ": the film is not the video served";
  }
}

// A split paused once ffmpeg had closed its first chunk. A split keeps no
// chunk between runs, so the Split screen's same start, or its Resume, cuts
// the whole video again: a chunk for each length of the video, each there
// at the length listed and starting where the one before ended, the first
// ending where the previous release's first cut ended.
TEST(PreviousRelease, ASplitFinishesWithEveryChunk) {
  const std::string out = "Split/film chunks";
  const fs::path record = only_file(fixture() / "library" / out / ".work" / "jobs", ".json");
  const json::Value saved = json::parse(testing::read_text(record));
  const std::string first_cut = testing::read_text(
      fixture() / "library" / out / ".work" / saved["id"].get<std::string>() / "chunks.csv");
  const double first_end = std::stod(first_cut.substr(first_cut.rfind(',') + 1));
  const double video_s = ffmpeg::probe(fixture() / "library" / "Split" / "film.mp4").duration_s;
  const double minutes = saved["settings"]["minutes"].get<double>();
  for (const bool resume : {true, false}) {
    Library library;
    const json::Value ended = resume ? library.resume(saved["id"], out)
                                     : library.start("start_split", {{"settings", saved["settings"]}});
    const std::string name = resume ? "resumed" : "started again";
    ASSERT_EQ(ended["state"], "done") << name << ": " << ended.dump();
    EXPECT_EQ(ended["id"], saved["id"]) << name;
    EXPECT_EQ(ended["created_at"], saved["created_at"]) << name << ": the paused job goes on";

    const json::Value list = library.studio.ok("split_result", {{"manifest", ended["output"]}});
    EXPECT_EQ(list["chunks"].size(), static_cast<std::size_t>(std::ceil(video_s / (60 * minutes)))) << name;
    ASSERT_FALSE(list["chunks"].empty()) << name;
    EXPECT_NEAR(list["chunks"][0]["duration_s"].get<double>(), first_end, 0.05) << name;
    double next = 0;
    for (const json::Value& chunk : list["chunks"]) {
      const fs::path path = chunk["path"].get<std::string>();
      ASSERT_TRUE(fs::is_regular_file(path)) << name << ": " << path;
      EXPECT_NEAR(ffmpeg::probe(path).duration_s, chunk["duration_s"].get<double>(), 0.05) << name << ": " << path;
      EXPECT_NEAR(chunk["start_s"].get<double>(), next, 0.05) << name << ": " << path;
      next += chunk["duration_s"].get<double>();
    }
  }
}

// A full dub paused in its translation after its transcription was paid
// for and batch 1's reply kept: Go on asks the speech engine nothing,
// translates only batch 2, and once the voicing's cost is agreed ends with
// the Khmer subtitles, the voice track and the dubbed film.
TEST(PreviousRelease, AFullDubGoesOnWithoutPayingAgain) {
  constexpr std::uint32_t kCues = 52, kFirstBatch = 50;
  Library library;
  fakes::ScribeService scribe;
  fakes::GeminiTranslator gemini;
  gemini.answer([](std::uint32_t n, int) { return khmer_of(n); });
  fakes::VoiceService kiri("/audio/speech", {{200, fakes::tone_wav(2400)}});  // shorter than any cue
  const fakes::ScopedEnv url("VARNELLE_KIRI_URL", kiri.url());

  std::vector<std::string> rests;
  json::Value answer = nullptr;  // Go on
  for (int pass = 0; pass < 3; ++pass) {
    const json::Value state = library.go_on("FullDub", answer);
    const std::string step = state.contains("step") ? " " + state["step"].get<std::string>() : "";
    rests.push_back(state["state"].get<std::string>() + step);
    if (state["state"] != "confirm_cost") break;
    answer = {{"answer", "confirm"}, {"step", state["step"]}, {"usd", state["cost"]["usd"]}};
  }
  EXPECT_EQ(rests, (std::vector<std::string>{"confirm_cost voice", "done"}))
      << "the translation's cost was agreed before the update";

  const fs::path dir = Library::film("FullDub");
  EXPECT_TRUE(scribe.server.requests().empty()) << "the transcript was paid for before the update";
  EXPECT_EQ(testing::read_text(dir / "film.en.srt"),
            testing::read_text(fixture() / "library" / "FullDub" / "film.en.srt"));
  std::vector<std::uint32_t> again, unasked;
  for (std::uint32_t n = 1; n <= kCues; ++n) {
    if (n <= kFirstBatch && gemini.asked_for(n) > 0) again.push_back(n);
    if (n > kFirstBatch && gemini.asked_for(n) != 1) unasked.push_back(n);
  }
  EXPECT_TRUE(again.empty()) << "cues of batch 1 asked again: " << fmt::format("{}", fmt::join(again, ","));
  EXPECT_TRUE(unasked.empty()) << "cues of batch 2 not asked once: " << fmt::format("{}", fmt::join(unasked, ","));
  EXPECT_EQ(kiri.answered(), kCues);

  const std::string khmer = testing::read_text(dir / "film.km.srt");
  for (const std::uint32_t n : {1u, kFirstBatch, kCues})
    EXPECT_NE(khmer.find(khmer_of(n) + "\n"), std::string::npos) << n;
  EXPECT_TRUE(ffmpeg::probe(dir / "film.km.wav").audio_codec);
  const ffmpeg::MediaFacts dubbed = ffmpeg::probe(dir / "film.km.mp4");
  EXPECT_TRUE(dubbed.video_codec && dubbed.audio_codec);
  EXPECT_NEAR(dubbed.duration_s, ffmpeg::probe(dir / "film.mp4").duration_s, 0.2);
}

}  // namespace
}  // namespace varnelle::previous_release
