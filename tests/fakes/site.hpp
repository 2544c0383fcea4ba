// A fake publishing site on 127.0.0.1: the administration interface every
// site has (sign-in, series, genres, a new series, episodes), both upload
// ways with a storage route for the signed parts, the log of every request,
// and failures a test can inject: refusals, failures before any work in each
// way a site that is down or busy fails (fail_before_work), answers that
// fail after the work is done in each way a network fails
// (fail_after_work), and a gateway that gives up at once while the site
// behind it goes on and does the work later (finish_late). A series'
// episode listing, which not every site has, is served only once a test
// turns it on; until then the site answers 404 there, as a site without the
// call does. Everything lives in memory; every
// handler takes the one lock. tests/fakes/site_main.cpp serves one from the
// command line.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/http_server.hpp"
#include "support/bounds.hpp"

namespace varnelle::testing {

// How a request fails before the site does any work.
enum class Before {
  BadGateway,  // a gateway's "502 Bad Gateway" page: the site behind it is down
  Updating,    // the site's own 503: "The site is being updated. Try again in a minute."
  Dropped,     // the connection closed before the request went through: no answer at all
};
const char* before_name(Before before);
// Every way, for tables of cases.
inline constexpr Before kBefores[] = {Before::BadGateway, Before::Updating, Before::Dropped};

class FakeSite {
 public:
  // One injected failure: the next `times` requests of that method and path
  // (without the query), after `skip` of them went through, answer so.
  struct Fault {
    enum class Kind {
      Status,        // the status and body given
      CutBody,       // a reply whose body breaks off half-way
      Drop,          // the connection closed after the status line, before any body or work
      RepeatOffset,  // a chunk kept out, answered with the offset it was sent at
      Trickle,       // a 200 whose body comes a byte at a time, never silent for long, until release()
      Made,          // a series or an episode made, then the status and body given (a site that
                     // failed after the work, such as a 500 of its own)
      Closed,        // the connection closed before any work or answer
    };
    std::string method;
    std::string path;
    Kind kind = Kind::Status;
    int status = 500;
    std::string body;
    int times = 1;
    int skip = 0;

    // A reply of this status and body.
    static Fault answer(std::string method, std::string path, int status, std::string body = "", int times = 1,
                        int skip = 0) {
      return {std::move(method), std::move(path), Kind::Status, status, std::move(body), times, skip};
    }
    // The work done, then a reply of this status and body.
    static Fault made(std::string method, std::string path, int status, std::string body = "", int times = 1,
                      int skip = 0) {
      return {std::move(method), std::move(path), Kind::Made, status, std::move(body), times, skip};
    }
    static Fault of(Kind kind, std::string method, std::string path, int times = 1, int skip = 0) {
      return {std::move(method), std::move(path), kind, 0, "", times, skip};
    }
  };

  // A body that came to an upload route: a chunk or a storage part.
  struct Received {
    std::string target;
    std::uint64_t offset = 0;  // the chunk's offset, or the part's number
    std::uint64_t bytes = 0;
  };

  // A series the site was asked to create, its form fields in the order sent,
  // and when it was made (before the reply went out).
  struct Created {
    std::int64_t id = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::chrono::steady_clock::time_point at;
  };

  // `discard`: uploaded bytes are counted and dropped, not kept.
  // `port`: where it listens, a free port when 0.
  explicit FakeSite(bool discard = false, int port = 0);
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // Called once a new series or an episode is made, just before the answer
  // that says so goes out, without the site's lock. Set before any request.
  std::function<void()> on_made;

  // "http://127.0.0.1:<port>".
  std::string url() const { return server_.url(); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  // The requests of that method and path (without the query), in order.
  std::vector<SeenRequest> requests(const std::string& method, const std::string& path) const;

  // ---- the account
  std::string email = "admin@example.com";
  std::string password = "s3cret";
  int logins() const;
  // Every session given so far stops working: admin calls answer 404.
  void forget_sessions();

  // ---- what the site lists and answers
  // The series listing and the genre listing: {"series": [...]} and
  // {"genres": [...]} of these values, unless a whole reply is set. A series
  // added counts its "episodes" as added before. Once serve_episode_listing()
  // is called, a series' episodes are listed at
  // /api/admin/series/<id>/episodes as
  // {"episodes": [{"number","title","video","season"}]}, in the order added.
  // A new series whose web address (slug) another listed series has is
  // refused with 409, as a site keeps its addresses apart; it takes an id
  // after every series listed.
  void add_series(json::Value series);
  void serve_episode_listing();
  bool serves_episode_listing() const;
  void add_genre(json::Value genre);
  // "series", "genres", "create", "episode"; a status other than 2xx makes nothing.
  void set_reply(const std::string& route, std::string body, int status = 200);
  // The route answers as the site stands again.
  void clear_reply(const std::string& route);
  std::vector<Created> created() const;
  std::vector<json::Value> episodes() const;  // the bodies of added episodes
  // How many injected failures were answered so far.
  int faults_answered() const;
  // The site as it stood at `to`: the series made and the episodes added
  // later leave its listing and its counts, and the next series takes the
  // id that came next then. What it was asked stays in created() and
  // episodes(). Only for a moment before anything that came after it.
  void rewind(std::chrono::steady_clock::time_point to);

  // ---- uploads
  // The storage way for every later upload; `part_size` is the create
  // reply's partSize member as given (absent when none).
  void use_storage(std::optional<json::Value> part_size = std::nullopt);
  // The address signed for each part instead of the site's own storage route.
  void sign_with(std::optional<std::string> url);
  // The complete reply carries no name.
  void complete_without_name() { std::lock_guard lock(mutex_); complete_without_name_ = true; }
  // A chunk is kept only up to this many bytes, like a site with a smaller limit.
  void accept_at_most(std::uint64_t bytes);
  // The bytes of a finished upload, by its stored name ("" when unknown).
  std::string stored(const std::string& name) const;
  // The names of every finished upload, in name order.
  std::vector<std::string> stored_names() const;
  std::vector<Received> received() const;
  // Every chunk and part body in bytes, discarded or not.
  std::uint64_t bytes_received() const;

  // ---- failures and timing
  // A refusal, or a failure before the site does any work.
  void inject(Fault fault);
  // The next `times` requests of that method and path (without the query),
  // after `skip` went through, fail as `before` says, and nothing is made.
  void fail_before_work(const std::string& method, const std::string& path, Before before, int times = 1,
                        int skip = 0);
  // The next `times` requests of `method` whose path matches the regular
  // expression `path`, after `skip` went through whole, do their work (a
  // series or an episode is made, a chunk kept) and then their answer fails
  // as `fate` says (http_server.hpp).
  void fail_after_work(std::string method, std::string path, Fate fate, int times = 1, int skip = 0);
  // How many answers failed after their work so far.
  int failed_after_work() const { return server_.failed_after_work(); }
  // The next `times` requests of `method` to `path` (a new series, or an
  // episode), after `skip` went through, are answered at once as a gateway
  // that gave up on the site answers (`fate`: its 502 or 504 page, or the
  // connection closed before a byte), while the site behind it goes on: it
  // makes the series or adds the episode `delay` later, as it would have
  // (a series whose web address was taken meanwhile is not made). Until
  // then nothing of it shows; from then on it shows everywhere, as made
  // then. Counted with faults_answered().
  void finish_late(const std::string& method, const std::string& path, Fate fate, std::chrono::milliseconds delay,
                   int times = 1, int skip = 0);
  // Whether work a gateway gave up on is still to be done.
  bool late_work_pending() const;
  // Waits until the work every gateway gave up on is done.
  void wait_late_work();
  // Does now the work every gateway gave up on: the site finishes it at
  // the moment a test chooses.
  void land_late_work_now();
  // Drops the injected failures not yet answered, before or after the work.
  void clear_faults();
  // The `skip`+1-th next request of that method and path (a listing, an
  // upload's ask, a chunk, a storage part, a new series or an episode) waits,
  // once its body is read, until release(); held() waits until one is waiting.
  // release() also ends a Trickle.
  void hold(const std::string& method, const std::string& path, int skip = 0);
  bool held(std::chrono::milliseconds timeout = hang_bound());
  void release();

 private:
  struct Upload {
    std::uint64_t total = 0;
    std::uint64_t held = 0;
    std::string bytes;
  };
  struct Storage {
    std::string name;
    std::map<std::uint64_t, std::string> parts;
  };
  struct Hold {
    std::string method, path;
    int skip = 0;
    bool waiting = false;
  };
  using Lock = std::unique_lock<std::mutex>;

  void routes();
  // The fault to answer this request with, if one is due. Under the lock.
  std::optional<Fault> fault_for(const std::string& method, const std::string& path);
  // Answers `fault` into `res` to `req`; false for a RepeatOffset, which the route answers.
  bool answer_fault(const Fault& fault, const httplib::Request& req, httplib::Response& res);
  // Waits here when a hold matches. Under the lock.
  void maybe_hold(Lock& lock, const std::string& method, const std::string& path);
  // Whether the request carries a live session and the site's origin;
  // answers the refusal when not. Under the lock.
  bool admitted(const httplib::Request& req, httplib::Response& res) const;
  void finish(const std::string& name, std::string bytes);
  // Answers the reply set for `route` when it is a refusal: the site makes
  // nothing then. Under the lock.
  bool refuses(const std::string& route, httplib::Response& res) const;

  // finish_late()'s requests not answered yet, and the work they left.
  struct Late {
    std::string method, path;
    Fate fate;
    std::chrono::milliseconds delay;
    int times, skip;
  };
  struct LateWork {
    std::chrono::steady_clock::time_point due;
    std::function<void(std::chrono::steady_clock::time_point)> work;  // under the lock, with the time it is done
  };
  // The late work to leave for this request, if one is due; then the
  // gateway's answer is made into `res`. Under the lock.
  bool gives_up(const httplib::Request& req, httplib::Response& res,
                std::function<void(std::chrono::steady_clock::time_point)> work);
  // Does the late work whose time has come, in its order: whoever looks at
  // the site (a listing, a test) sees what it holds by then. Under the lock.
  void land_late_work() const;
  // Whether the web address in `fields` is one a listed series has. Under the lock.
  bool slug_taken(const std::vector<std::pair<std::string, std::string>>& fields) const;
  // A new series made from `made`'s fields at `at`; an added episode. Under the lock.
  void make_series(Created& made, std::chrono::steady_clock::time_point at);
  std::uint32_t add_episode(const json::Value& body, std::chrono::steady_clock::time_point at);

  bool discard_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int logins_ = 0;
  int next_token_ = 1;
  std::vector<std::string> tokens_;
  // Lists a series the site made; adds an episode to a series' count and
  // answers its number. Under the lock.
  void list(const Created& made);
  std::uint32_t count_episode(const json::Value& body);

  std::vector<json::Value> given_;  // series a test added
  std::vector<json::Value> series_, genres_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<Created> created_;
  std::int64_t next_series_id_ = 41;
  std::vector<json::Value> episodes_;
  struct Added {
    std::int64_t series_id;
    std::chrono::steady_clock::time_point at;
    json::Value body;
  };
  std::vector<Added> added_;
  std::map<std::int64_t, std::uint32_t> episode_counts_;
  // The episodes each series lists: {"number","title","video","season"}.
  std::map<std::int64_t, std::vector<json::Value>> listed_episodes_;
  int faults_answered_ = 0;
  bool episode_listing_ = false;
  bool storage_ = false;
  std::optional<json::Value> part_size_;
  std::optional<std::string> signed_url_;
  bool complete_without_name_ = false;
  std::uint64_t accept_at_most_ = UINT64_MAX;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, Storage> storage_uploads_;
  int next_storage_ = 1;
  std::map<std::string, std::string> finished_;
  std::vector<Received> received_;
  std::uint64_t bytes_received_ = 0;
  std::vector<Fault> faults_;
  std::vector<Late> lates_;
  std::vector<LateWork> late_work_;
  std::vector<Hold> holds_;
  int held_ = 0;
  bool released_ = false;
  // Declared last: its threads stop before the state they use goes.
  FakeServer server_;
};

}  // namespace varnelle::testing
