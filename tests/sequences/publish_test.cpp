// Seeded random sequences of a user's steps on Publish, against the fake
// site, which lists a series' episodes for half the seeds and for the others
// has only the calls every site has: a new series of the film's episodes,
// with a web address of its own or none, a third episode cut, an episode cut
// again, a new poster, the title fixed, the series then picked as "a series
// already on the site", pauses after a part or while the site makes an
// episode, a site that refuses what it is asked to make (a 4xx), that fails
// before any work (a gateway's 502 page while the site is down, a 503 of its
// own, the connection dropped before the request went through, or closed
// after the status line), that makes it and fails the answer in any way a
// network does (a gateway's 502 or 504, a 500 of its own, the connection
// closed before a byte, the answer cut, a stall past the limit), or whose
// gateway gives up at once (its 504, or the line dropped) while the site
// goes on and makes it a little later, Resume and Try again (before what
// the site makes late is there, or once it is), and quits. Where the site's
// answer was lost and nothing on it tells what became of an episode, the
// job stops and the user looks at the site and chooses.
// A second film of the same library, "Other", publishes its own episodes
// into the series the first made, as a series already on the site: its job
// has the id of the first film's job once that picks the series on the site
// too. Its posts fail, are lost and are chosen for like the first film's,
// and it is resumed and published again; the studio knows its posts, so
// neither film may take the other's post, or job, for its own.
// Between these steps another studio posts to the same site: a new series of
// the same title, and episodes of the same titles added to the first film's
// series, one or two at a time (on a site without the listing, two while an
// episode of the library that the site never made waits to be settled: the
// count that settles it cannot tell one of theirs from it).
// After every step: the site holds one series from the first film and each
// film's episodes at most once; every marker of a film names an episode the
// site holds from that film, and every series a film says it made is one it
// made; a run that ended "Finished" met no refusal and left on the site what
// its request asks (the poster and every episode as the files are now), or
// told the user why not; a paused or failed run is still there to resume. At
// the end every unfinished run resumes to "Finished" or says what stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/publish/client.hpp"
#include "fakes/site.hpp"
#include "sequences/life.hpp"
#include "sequences/model.hpp"
#include "sequences/search.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::sequences::publish_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the site goes on with what a gateway gave up on, and how long
// the studio gives it: the one shorter than the other, as in the world,
// and both short, so a Try again meets the wait without waiting minutes.
const std::chrono::milliseconds kLate = testing::scaled(250ms);
const std::chrono::milliseconds kSettle = testing::scaled(500ms);

// Episode cuts made once for every seed: two lengths, so a cut made again differs.
struct Cuts {
  fs::path dir = testing::temp_dir("cuts");
  Cuts() {
    for (const double seconds : {0.5, 0.7}) EXPECT_TRUE(testing::make_video(dir / cut(seconds), seconds));
  }
  static std::string cut(double seconds) { return seconds < 0.6 ? "short.mp4" : "long.mp4"; }
};

Cuts& cuts() {
  static Cuts* one = new Cuts;
  return *one;
}

std::string words_of(const json::Value& settings) {
  std::string out = settings["series_id"].is_null() ? "a new series \"" + settings["series"]["title"].get<std::string>() + "\""
                                                    : "series " + settings["series_id"].dump() + " on the site";
  out += " with " + std::to_string(settings["episodes"].size()) + " episodes";
  return out;
}

class Sequence {
 public:
  Sequence(Rng& rng, Trace& trace)
      : rng_(rng), trace_(trace), library_(testing::temp_dir("library")), dir_(library_ / "Film"),
        other_dir_(library_ / "Other"), life_(library_, Settings::defaults()) {
    fs::create_directories(dir_);
    // A silent site is given up on within seconds, not the minute a slow line is given.
    ::setenv("VARNELLE_SITE_STALL_MS", "4000", 1);
    ::setenv("VARNELLE_SITE_SETTLE_MS", std::to_string(kSettle.count()).c_str(), 1);
    if (rng_.chance(1, 2)) {
      site_.serve_episode_listing();
      trace_.step("The site lists a series' episodes");
    } else {
      trace_.step("The site has only the calls every site has: no episode listing");
    }
    manifest::Film film{dir_, {}};
    film.manifest.title = "Tea Time";
    film.manifest.stem = "film";
    film.save();
    for (int n = 1; n <= 2; ++n) cut(n, 0.5);
    testing::write_text(dir_ / "poster.png", "poster 1");
    keys::remember(keys::KeyId::Sorella, site_.password);
    json::Value series = {{"title", "Tea Time"}};
    if (rng_.chance(1, 2)) series["slug"] = "tea-time";
    form_ = {{"site", "sorella"},
             {"url", site_.url()},
             {"email", site_.email},
             {"dir", dir_.string()},
             {"series", series},
             {"poster", (dir_ / "poster.png").string()},
             {"banner", nullptr},
             {"episodes", json::Value::array()},
             {"series_id", nullptr},
             {"season", nullptr}};
    for (int n = 1; n <= 2; ++n) add_to_form(n);

    fs::create_directories(other_dir_);
    manifest::Film other{other_dir_, {}};
    other.manifest.title = "Night Swim";
    other.manifest.stem = "swim";
    other.save();
    other_form_ = form_;
    other_form_["dir"] = other_dir_.string();
    other_form_["poster"] = nullptr;
    other_form_["series"] = {{"title", "Night Swim"}};
    other_form_["episodes"] = json::Value::array();
    const int swims = 1 + static_cast<int>(rng_.below(2));
    for (int n = 1; n <= swims; ++n) {
      const fs::path file = other_dir_ / ("swim" + std::to_string(n) + ".mp4");
      fs::copy_file(cuts().dir / Cuts::cut(0.5), file);
      other_form_["episodes"].push_back({{"path", file.string()}, {"title", "Night Swim " + std::to_string(n)}});
    }
  }

  void play() {
    const std::size_t steps = 3 + rng_.below(5);
    for (std::size_t i = 0; i < steps; ++i) step();
    unfinished_.resume_each(
        life_, trace_, words_of,
        [this](const std::string& key) {
          const std::size_t cut = key.find('\n');
          run(key.substr(cut + 1), key.substr(0, cut), {Until::End});
        },
        // A file changed since the site took it stops the run, saying which and
        // what to do; so does a series made for a lost answer that this folder
        // cannot tell from another folder's, and a request changed since a lost
        // answer made what the site now holds.
        [](const std::string& error) {
          return error.find(" has changed since ") != std::string::npos || tells_a_lost_series(error) ||
                 error.find("already holds what this job sent") != std::string::npos;
        });
    // What the site was still making when the user was done is made too:
    // nothing of it may be there twice.
    site_.wait_late_work();
    check_site();
    check_markers();
  }

 private:
  void cut(int n, double seconds) {
    fs::copy_file(cuts().dir / Cuts::cut(seconds), episode(n), fs::copy_options::overwrite_existing);
  }
  fs::path episode(int n) const { return dir_ / ("ep" + std::to_string(n) + ".mp4"); }
  void add_to_form(int n) {
    form_["episodes"].push_back({{"path", episode(n).string()}, {"title", "Episode " + std::to_string(n)}});
  }

  // The series this folder made on the site, the first if it made more.
  std::optional<std::int64_t> ours() const {
    for (const testing::FakeSite::Created& made : site_.created())
      if (!theirs_.count(made.id)) return made.id;
    return std::nullopt;
  }
  bool from_here(const json::Value& episode) const {
    return !their_videos_.count(episode.value("video", "")) && !from_other(episode);
  }
  static bool from_other(const json::Value& episode) {
    return episode.value("title", "").starts_with("Night Swim");
  }
  // Whether an episode on the site is the one of the film in `dir`.
  bool of_film(const fs::path& dir, const json::Value& episode) const {
    return dir == dir_ ? from_here(episode) : from_other(episode);
  }
  static std::string film_words(const fs::path& dir) { return dir.filename() == "Film" ? "" : " of film Other"; }

  // Another studio on the same site: a new series of this folder's title,
  // with no web address of its own.
  void other_folder_makes_a_series() {
    const std::string title = form_["series"]["title"];
    trace_.step("Another studio makes a new series \"" + title + "\" on the site");
    http::Request request = other().req(http::Method::Post, "/api/admin/series");
    request.body = http::Body::form({http::Part::field("title", title), http::Part::field("slug", "")});
    theirs_.insert(other().send(request).json["id"].get<std::int64_t>());
  }
  // ...and its episodes, of the same titles as this folder's, added to this
  // folder's series: one or two. A site without the episode listing settles
  // a lost answer by the series' count, which cannot tell one episode of
  // theirs from one of the library's that the site never made: while such
  // an ask waits, they add two.
  void other_folder_adds_episodes(std::int64_t series) {
    std::vector<bool> waiting = asks_waiting(dir_);
    for (const bool made : asks_waiting(other_dir_)) waiting.push_back(made);
    const bool never_made = std::find(waiting.begin(), waiting.end(), false) != waiting.end();
    const std::size_t count = !site_.serves_episode_listing() && never_made ? 2 : 1 + rng_.below(2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string title = "Episode " + std::to_string(1 + their_videos_.size() % 3);
      const std::string video = "video/other-folder-" + std::to_string(their_videos_.size());
      trace_.step("Another studio adds its \"" + title + "\" to series " + std::to_string(series));
      other().add_episode(series, video, 1.0, title, std::nullopt);
      their_videos_.insert(video);
    }
  }
  // The episodes the film in `dir` asked the site to add whose asks wait to
  // be settled, each by whether the site carried it out (it holds its video).
  std::vector<bool> asks_waiting(const fs::path& dir) const {
    std::vector<bool> out;
    std::error_code ec;
    const std::vector<json::Value> on_site = site_.episodes();
    for (const fs::directory_entry& shelf : fs::directory_iterator(dir / ".work" / "paid" / "sites", ec))
      for (const fs::directory_entry& file : fs::directory_iterator(shelf.path(), ec)) {
        if (!file.path().filename().string().starts_with("asked-")) continue;
        const json::Value asked = json::parse(testing::read_text(file.path()));
        out.push_back(std::any_of(on_site.begin(), on_site.end(),
                                  [&](const json::Value& e) { return e["video"] == asked["video"]; }));
      }
    return out;
  }
  const publish::Client& other() {
    if (!other_) other_ = publish::Client::login(site_.url(), site_.email, site_.password);
    return *other_;
  }

  void step() {
    const bool unfinished = !unfinished_.runs().empty();
    const std::optional<std::int64_t> made = ours();
    // Most often while an answer waits to be settled: what a resume must tell apart.
    const std::size_t theirs_add = !made ? 0u : !asks_waiting(dir_).empty() ? 4u : unfinished ? 3u : 1u;
    // Most often while this film's answer waits to be settled: the other
    // film's post is what its settling must not take for its own.
    const std::size_t other_posts = !made ? 0u : !asks_waiting(dir_).empty() ? 8u : 3u;
    switch (rng_.weighted({6, form_["episodes"].size() < 3 ? 2u : 0u, 1, 1, 1, made ? 2u : 0u, unfinished ? 5u : 0u, 1,
                           theirs_.size() < 2 ? (unfinished && !made ? 3u : 1u) : 0u, theirs_add,
                           other_posts, made ? 4u : 0u})) {
      case 0:
        publish();
        break;
      case 1:
        trace_.step("Cut a third episode and add it");
        cut(3, 0.5);
        add_to_form(3);
        break;
      case 2: {
        const int n = 1 + static_cast<int>(rng_.below(2));
        trace_.step("Cut episode " + std::to_string(n) + " again, longer");
        cut_again(n);
        break;
      }
      case 3:
        trace_.step("Change the poster");
        testing::write_text(dir_ / "poster.png", "poster " + std::to_string(trace_.steps().size()));
        break;
      case 4: {
        const std::string title = form_["series"]["title"] == "Tea Time" ? "Tea time" : "Tea Time";
        trace_.step("Fix the series title to \"" + title + "\"");
        form_["series"]["title"] = title;
        break;
      }
      case 5:
        if (form_["series_id"].is_null()) {
          form_["series_id"] = *made;
          trace_.step("Choose \"A series already on the site\": series " + form_["series_id"].dump());
        } else {
          form_["series_id"] = nullptr;
          trace_.step("Choose \"A new series\"");
        }
        break;
      case 6: {
        const auto [key, job] = rng_.pick(unfinished_.in_order(words_of));
        if (site_.late_work_pending() && rng_.chance(1, 3)) {
          trace_.step("Wait until the site has made what a gateway gave up on");
          site_.wait_late_work();
          after_step({});
        }
        const Stop stop = draw_stop();
        const fs::path dir = job["dir"].get<std::string>();
        trace_.step(std::string(job["state"] == "failed" ? "Try again" : "Resume") + " (" + words_of(job["settings"]) +
                    film_words(dir) + "), " + stop.words());
        arm(stop);
        life_.ok("resume_job", {{"dir", job["dir"]}, {"id", job["id"]}});
        run(job["id"], dir, stop);
        break;
      }
      case 7:
        trace_.step("Quit the studio and start it again");
        life_.restart();
        after_step({});
        break;
      case 8:
        other_folder_makes_a_series();
        after_step({});
        break;
      case 9:
        other_folder_adds_episodes(*made);
        after_step({});
        break;
      case 10:
        other_film_publishes(*made);
        break;
      default:
        one_fails_while_the_other_posts(*made);
    }
  }

  // One film's post fails before the site does any work, and then the other
  // film posts to the same series.
  void one_fails_while_the_other_posts(std::int64_t series) {
    const bool this_one = rng_.chance(1, 2);
    const testing::Before before = rng_.pick(std::vector(std::begin(testing::kBefores), std::end(testing::kBefores)));
    other_form_["series_id"] = series;
    const json::Value& failing = this_one ? form_ : other_form_;
    trace_.step(std::string("The site fails the next post") + film_words(failing["dir"].get<std::string>()) + ": " +
                testing::before_name(before));
    site_.fail_before_work("POST", "/api/admin/episodes", before);
    publish(failing, {Until::End});
    publish(this_one ? other_form_ : form_, {Until::End});
  }

  Stop draw_stop() {
    switch (rng_.weighted({4, 3, 2, 3, 1, 5, 2})) {
      case 0: return {Until::End};
      case 1: return {Until::AfterPart, 1 + static_cast<int>(rng_.below(3))};
      case 2: return {Until::InCall};
      case 3: return {Until::Refused};
      case 4: return {Until::QuitInCall};
      case 5: return {Until::Lost};
      default: {
        const int n = 1 + static_cast<int>(rng_.below(2));
        return change_in_call("cutting episode " + std::to_string(n) + " again", [this, n] { cut_again(n); });
      }
    }
  }

  void cut_again(int n) { cut(n, 0.7); }

  void arm(const Stop& stop) {
    switch (stop.until) {
      case Until::AfterPart:
        sequences::arm(life_, Services{}, stop);
        break;
      case Until::InCall:
      case Until::QuitInCall:
      case Until::ChangeInCall:
        site_.hold("POST", "/api/admin/episodes");
        break;
      case Until::Refused:
        // The next episode the site is asked to make, and half the time the
        // next series too: a refused series leaves no episode to ask.
        for (const char* path : {"/api/admin/episodes", "/api/admin/series"}) {
          if (path == std::string("/api/admin/series") && !rng_.chance(1, 2)) break;
          site_.inject(testing::FakeSite::Fault::answer("POST", path, 422, R"({"error":"Not now."})"));
        }
        break;
      case Until::Lost:
        for (const char* path : {"/api/admin/episodes", "/api/admin/series"}) {
          if (path == std::string("/api/admin/series") && !rng_.chance(1, 3)) break;
          fail_answer(path);
        }
        // Now and then the series listing too, which comes on a kept connection.
        if (rng_.chance(1, 4)) {
          const testing::Fate fate = rng_.chance(1, 2) ? testing::Fate::Closed : testing::Fate::Cut;
          trace_.note(std::string("the series listing: ") + testing::fate_name(fate));
          site_.fail_after_work("GET", "/api/admin/series", fate, 1, static_cast<int>(rng_.below(3)));
        }
        break;
      default:
        break;
    }
  }

  // The next post to `path` fails in one of the ways a site or the network
  // fails a post: after the work, in each way a network does or with a 500
  // of the site's own; before any work, in each way a site that is down or
  // busy fails, or the connection closed after the status line; or at once
  // from a gateway that gave up (its 504, or the line dropped), while the
  // site makes it a little later.
  void fail_answer(const char* path) {
    using testing::Fate;
    using Fault = testing::FakeSite::Fault;
    const std::size_t way = rng_.weighted({2, 2, 2, 2, 1, 2, 1, 1, 5, 10});
    if (way == 9) {
      const Fate fate = rng_.chance(1, 2) ? Fate::GatewayTimeout : Fate::Closed;
      trace_.note(std::string(path) + ": " + testing::fate_name(fate) + " at once, made by the site a little later");
      site_.finish_late("POST", path, fate, kLate);
    } else if (way == 8) {
      const testing::Before before = rng_.pick(std::vector(std::begin(testing::kBefores), std::end(testing::kBefores)));
      trace_.note(std::string(path) + ": " + testing::before_name(before) + ", before any work");
      site_.fail_before_work("POST", path, before);
    } else if (way < std::size(testing::kFates)) {
      const Fate fate = testing::kFates[way];
      trace_.note(std::string(path) + ": made, then " + testing::fate_name(fate));
      site_.fail_after_work("POST", path, fate);
    } else if (way == 5) {
      trace_.note(std::string(path) + ": made, then a 500 of the site's own");
      site_.inject(Fault::made("POST", path, 500));
    } else if (way == 6) {
      trace_.note(std::string(path) + ": a 503 of the site's own, before any work");
      site_.inject(Fault::answer("POST", path, 503, R"({"error":"Try again later."})"));
    } else {
      trace_.note(std::string(path) + ": the connection closed before any work");
      site_.inject(Fault::of(Fault::Kind::Drop, "POST", path));
    }
  }

  void publish() { publish(form_, draw_stop()); }

  // Film Other publishes its episodes into the series the first film made,
  // as a series already on the site.
  void other_film_publishes(std::int64_t series) {
    other_form_["series_id"] = series;
    // Its stops: to the end, refused, or its post failed or lost.
    const Stop stop = rng_.pick(std::vector<Stop>{{Until::End}, {Until::End}, {Until::Refused}, {Until::Lost}});
    publish(other_form_, stop);
  }

  void publish(const json::Value& form, const Stop& stop) {
    const fs::path dir = form["dir"].get<std::string>();
    trace_.step("Publish (" + words_of(form) + film_words(dir) + "), " + stop.words());
    arm(stop);
    const Life::Said said = life_.call("start_publish", {{"settings", form}});
    if (!said.ok) {
      disarm();
      check(said.error.find("already holds what this job sent") != std::string::npos || shows_otherwise(said.error),
            "start_publish refused a step the page offers", said.error);
      trace_.note(said.error.substr(0, said.error.find(':')));
      after_step({});
      return;
    }
    run(said.value["id"], dir, stop);
  }

  void disarm() {
    site_.release();
    site_.clear_faults();
    life_.pause_when(nullptr);
  }

  // Follows run `id` to where `stop` acts: a call the site holds is paused
  // (or the studio quit) while the site makes the episode, which it then does.
  // How many posts to the site had their answer fail after the work. (A
  // listing whose kept connection closed is asked again by the transport.)
  int posts_failed() const {
    const auto seen = site_.requests();
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [](const testing::SeenRequest& r) {
      return r.method == "POST" && r.failed.has_value();
    }));
  }

  // Follows run `id` of the film in `dir` to where `stop` acts.
  void run(const std::string& id, const fs::path& dir, const Stop& stop) {
    const int faults = site_.faults_answered() + posts_failed();
    if (stop.until == Until::InCall || stop.until == Until::QuitInCall || stop.until == Until::ChangeInCall) {
      while (life_.running(id) && !site_.held(1ms)) {
      }
      if (life_.running(id)) {
        if (stop.until == Until::ChangeInCall) {
          stop.change();
          site_.release();
          trace_.note("changed while the site made an episode");
        } else if (stop.until == Until::QuitInCall) {
          // The quit waits for the call under way, which the site then ends.
          std::thread release([this] {
            std::this_thread::sleep_for(50ms);
            site_.release();
          });
          life_.restart();
          release.join();
          trace_.note("quit while the site made an episode");
        } else {
          life_.call("pause_job", {{"dir", dir.string()}, {"id", id}});
          check(life_.settle(id), "a run does not end", id);
          // The site makes the episode all the same, within this step.
          site_.release();
          check(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + testing::hang_bound()),
                "a call the site was making does not end", id);
        }
      }
    }
    check(life_.settle(id), "a run does not end", id);
    const bool failed_at_the_site = site_.faults_answered() + posts_failed() > faults;
    disarm();
    const jobs::Job job = jobs::Job::load(jobs::Job::path(dir, id));
    trace_.note(ended_words(job));
    check_markers();
    if (job.state == jobs::JobState::Done) {
      check(!failed_at_the_site, "a run the site refused, or whose answer was lost, ends \"Finished\"");
      check_made(job);
    }
    after_step({dir.string() + "\n" + id});
    if (job.state == jobs::JobState::Failed && job.error && asks_to_choose(*job.error)) {
      check(!chose_, "a run the user chose for stops again, asking the same", *job.error);
      choose(job);
    }
  }

  // The words of a run that stops at an episode whose answer was lost and
  // that nothing on the site tells apart: the user is to look and choose.
  static bool asks_to_choose(const std::string& error) {
    return error.starts_with("The site's answer to adding ") &&
           error.find("Then choose \"It is on the site\" or \"Post it\".") != std::string::npos;
  }

  // The user looks at the site for the episodes the stop names, knowing
  // their own videos, chooses, and the run goes on to its end.
  void choose(const jobs::Job& job) {
    const std::vector<bool> waiting = asks_waiting(job.dir);
    const std::size_t asked = waiting.size();
    const std::size_t there = static_cast<std::size_t>(std::count(waiting.begin(), waiting.end(), true));
    // A run asks one episode at a time and settles the earlier asks first.
    check(asked == 1, "a stop leaves more than one episode to choose for", std::to_string(asked));
    const bool is_there = there == asked;
    trace_.step(std::string("Look at the site and choose \"") + (is_there ? "It is on the site" : "Post it") + "\"");
    const Life::Said said =
        life_.call("start_publish", {{"settings", job.settings}, {"settle", is_there ? "on_site" : "post"}});
    check(said.ok, "start_publish refused the user's choice", said.error);
    chose_ = true;
    run(said.value["id"], job.dir, {Until::End});
    chose_ = false;
  }

  // Whether `error` refuses a file the site shows as it was before: the
  // poster the series was made with, or an episode's cut it holds.
  bool shows_otherwise(const std::string& error) {
    const std::size_t at = error.find(" has changed since ");
    if (at == std::string::npos || site_.created().empty()) return false;
    const fs::path file = error.substr(0, at);
    const std::string now = testing::read_text(file);
    const std::optional<std::int64_t> series = ours();
    if (!series) return false;
    if (file == dir_ / "poster.png") {
      for (const testing::FakeSite::Created& made : site_.created())
        if (made.id == *series)
          for (const auto& [key, value] : made.fields)
            if (key == "poster") return site_.stored(value) != now;
      return false;
    }
    for (const json::Value& e : form_["episodes"])
      if (e["path"] == file.string())
        for (const json::Value& held : site_.episodes())
          if (held["series_id"] == *series && held["title"] == e["title"] && from_here(held))
            return site_.stored(held["video"]) != now;
    return false;
  }

  // The words of a run that stops at a series the site may have made for an
  // answer that was lost, as another folder may have made one of its title.
  static bool tells_a_lost_series(const std::string& error) {
    return error.find("which may be another folder's") != std::string::npos;
  }

  // A finished run left on the site what its request asks: the series made
  // with the poster as it is now, and every episode as its file is now.
  void check_made(const jobs::Job& job) {
    const json::Value& request = job.settings;
    if (job.dir != dir_) {
      // Film Other's episodes, in the series it picked.
      for (const json::Value& e : request["episodes"]) {
        std::size_t held = 0;
        for (const json::Value& on : site_.episodes())
          held += from_other(on) && on["title"] == e["title"] && on["series_id"] == request["series_id"];
        check(held == 1, "a finished run of film Other left an episode off the site", e["title"]);
      }
      return;
    }
    const std::optional<std::int64_t> made_here = ours();
    check(made_here.has_value(), "a run ends \"Finished\" though this folder made no series on the site");
    const std::int64_t series = request["series_id"].is_null() ? *made_here : request["series_id"].get<std::int64_t>();
    if (request["series_id"].is_null()) {
      std::string poster;
      for (const testing::FakeSite::Created& made : site_.created())
        if (made.id == series)
          for (const auto& [key, value] : made.fields)
            if (key == "poster") poster = site_.stored(value);
      check(poster == testing::read_text(dir_ / "poster.png"), "a changed poster ends \"Finished\" instead of being refused",
            "the site keeps \"" + poster + "\"");
    }
    std::map<std::string, std::string> posted;  // title → the video the site holds
    for (const json::Value& e : site_.episodes())
      if (e["series_id"] == series && from_here(e)) posted[e["title"]] = site_.stored(e["video"]);
    for (const json::Value& e : request["episodes"]) {
      const auto it = posted.find(e["title"]);
      check(it != posted.end(), "a finished run left an episode off the site", e["title"]);
      check(it->second == testing::read_text(e["path"].get<std::string>()),
            "a posted episode cut again ends \"Finished\" instead of being refused", e["title"]);
    }
  }

  // Nothing is posted twice: one series from this folder, each episode once.
  void check_site() {
    const std::size_t made = site_.created().size() - theirs_.size();
    check(made <= 1, "a second series is made", std::to_string(made) + " series from this folder");
    std::set<std::string> posted;
    for (const json::Value& e : site_.episodes())
      if (from_here(e) || from_other(e))
        check(posted.insert(e["title"].get<std::string>()).second, "an episode is posted twice", e["title"]);
  }

  // What this folder records as its own on the site is its own: each
  // episode marker names an episode the site holds in that series from this
  // folder, with that title and video; each series a job says it made was
  // made from this folder.
  void check_markers() {
    for (const fs::path& dir : {dir_, other_dir_}) check_markers(dir);
  }
  void check_markers(const fs::path& dir) {
    std::error_code ec;
    for (const fs::directory_entry& site : fs::directory_iterator(dir / ".work" / "paid" / "sites", ec))
      for (const fs::directory_entry& file : fs::directory_iterator(site.path(), ec)) {
        const std::string name = file.path().filename().string();
        if (!name.starts_with("ep-") || !name.ends_with(".json")) continue;
        const json::Value marker = json::parse(testing::read_text(file.path()));
        const auto holds = [&](const json::Value& e) {
          return of_film(dir, e) && e["series_id"] == marker["series_id"] && e["video"] == marker["video"] &&
                 e["title"] == marker["title"];
        };
        const std::vector<json::Value> on_site = site_.episodes();
        check(std::any_of(on_site.begin(), on_site.end(), holds),
              "a marker records an episode the site does not hold from this folder", marker.dump() + film_words(dir));
      }
    for (const fs::directory_entry& work : fs::directory_iterator(dir / ".work", ec)) {
      const fs::path file = work.path() / "series.json";
      if (!fs::is_regular_file(file)) continue;
      const json::Value marker = json::parse(testing::read_text(file));
      if (!marker.contains("made")) continue;  // a series the request picked
      const std::int64_t id = marker["series_id"];
      const std::vector<testing::FakeSite::Created> made = site_.created();
      // Film Other makes none.
      check(dir == dir_ && !theirs_.count(id) &&
                std::any_of(made.begin(), made.end(), [&](const auto& m) { return m.id == id; }),
            "a series another folder made is taken as this folder's", "series " + std::to_string(id) + film_words(dir));
    }
  }

  void after_step(const std::set<std::string>& took) {
    check_site();
    check_markers();
    unfinished_.check(life_, took, words_of);
  }

  Rng& rng_;
  Trace& trace_;
  testing::FakeSite site_;
  std::optional<publish::Client> other_;     // another film folder's studio, signed in
  std::set<std::int64_t> theirs_;            // the series it made
  std::set<std::string> their_videos_;       // the episodes it added, by their videos
  fs::path library_, dir_;
  fs::path other_dir_;      // film Other, of the same library
  Life life_;
  json::Value form_;
  json::Value other_form_;  // film Other's request
  bool chose_ = false;  // the run under way goes on from the user's choice
  // Both films' jobs to one series have one id: a run is known by its folder too.
  UnfinishedRuns unfinished_{[](json::Value settings) { return settings; },
                             [](const json::Value&, const json::Value&) -> std::string {
                               return "a changed publish request takes over an unfinished one's record";
                             },
                             [](const json::Value&, const json::Value&) { return true; }, UnfinishedRuns::run_key};
};

const Kind kPublish{"publish", 4000, 120, 12, [](Rng& rng, Trace& trace) { Sequence(rng, trace).play(); }};

class PublishSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PublishSequences, NeverPostTwiceAndLeaveWhatIsAsked) { search(kPublish, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shards, PublishSequences, ::testing::Range<std::size_t>(0, kPublish.shards));

}  // namespace
}  // namespace varnelle::sequences::publish_test
