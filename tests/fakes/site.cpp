/*
 * Plays a publishing site over HTTP for tests: it signs clients in, lists and makes series and
 * episodes, takes uploads in chunks or in numbered parts, and keeps what came for a test to look
 * at. A test sets up data and failures through the public calls, and the handlers registered in
 * routes() read them under the same mutex. An admin request typically meets an injected fault,
 * then the session check, then a hold, then its work. Work a gateway gave up on waits in a queue
 * and lands when something next looks at the series or episodes. What was asked is logged apart
 * from the current listing, so rewind() can rebuild the listing from the log. Faults and holds
 * must be set before the request they are meant for.
 */
#include "fakes/site.hpp"

#include <algorithm>
#include <thread>

namespace varnelle::testing {

namespace {

void reply_json(httplib::Response& res, const json::Value& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A parameter that is absent, not a number or too large gives 0, since std::stoull throws in those
// cases.
std::uint64_t number_param(const httplib::Request& req, const char* name) {
  try {
    return std::stoull(req.get_param_value(name));
  } catch (const std::exception&) {
    return 0;
  }
}

// The body of a content-reader route, whole; nothing kept when `keep` is false.
std::string read_body(const httplib::ContentReader& reader, bool keep, std::uint64_t& count) {
  std::string body;
  // Returning true keeps the reader going to the end of the body. The count grows even when
  // nothing is kept, so a discarding site still reports sizes; it is added to, so the caller
  // starts it at 0.
  reader([&](const char* data, std::size_t n) {
    count += n;
    if (keep) body.append(data, n);
    return true;
  });
  return body;
}

}  // namespace

FakeSite::FakeSite(bool discard, int port) : discard_(discard), server_(port) {
  // One client connection may carry up to 1000 requests before the server closes it, so a long
  // test does not meet closes it did not ask for.
  server_.routes().set_keep_alive_max_count(1000);
  routes();
  server_.start();
}

// Lets go any handler waiting in maybe_hold() and ends a Trickle. server_ is destroyed right after
// this body and has to wait for its threads; a handler still held would keep it waiting for good.
FakeSite::~FakeSite() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<SeenRequest> FakeSite::requests(const std::string& method, const std::string& path) const {
  std::vector<SeenRequest> out;
  for (auto& r : server_.requests())
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  return out;
}

int FakeSite::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

// next_token_ is not reset, so an old cookie never comes back to life: after tok-1 and tok-2 are
// forgotten, the next login gives tok-3.
void FakeSite::forget_sessions() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

void FakeSite::add_series(json::Value series) {
  std::lock_guard lock(mutex_);
  // An untouched copy for rewind(), because count_episode() changes the row in series_.
  given_.push_back(series);
  const std::int64_t id = series.value("id", std::int64_t{0});
  // The number the next episode follows: a series added with 12 episodes gives its first new one
  // number 13.
  episode_counts_[id] = series.value("episodes", 0u);
  // Ids start at 41. Adding a series with id 7 leaves the next one at 41, adding one with id 50
  // moves it to 51.
  next_series_id_ = std::max(next_series_id_, id + 1);  // a site gives no id twice
  series_.push_back(std::move(series));
}

void FakeSite::serve_episode_listing() {
  std::lock_guard lock(mutex_);
  episode_listing_ = true;
}

bool FakeSite::serves_episode_listing() const {
  std::lock_guard lock(mutex_);
  return episode_listing_;
}

void FakeSite::add_genre(json::Value genre) {
  std::lock_guard lock(mutex_);
  genres_.push_back(std::move(genre));
}

void FakeSite::set_reply(const std::string& route, std::string body, int status) {
  std::lock_guard lock(mutex_);
  replies_[route] = {status, std::move(body)};
}

void FakeSite::clear_reply(const std::string& route) {
  std::lock_guard lock(mutex_);
  replies_.erase(route);
}

std::vector<FakeSite::Created> FakeSite::created() const {
  std::lock_guard lock(mutex_);
  // Work that is due by now must land first, or a test would miss a series the site should already
  // hold.
  land_late_work();
  return created_;
}

std::vector<json::Value> FakeSite::episodes() const {
  std::lock_guard lock(mutex_);
  land_late_work();
  return episodes_;
}

int FakeSite::faults_answered() const {
  std::lock_guard lock(mutex_);
  return faults_answered_;
}

// A field that was not sent is listed as "new", so a series sent without a slug takes the address
// "new", and a later one sent with that slug is refused.
void FakeSite::list(const Created& made) {
  // The listing shows a new series under the title and slug it was sent with.
  auto field = [&](std::string_view name) {
    for (const auto& [key, value] : made.fields)
      if (key == name) return value;
    return std::string("new");
  };
  series_.push_back({{"id", made.id}, {"title", field("title")}, {"slug", field("slug")}, {"published", 0},
                     {"episodes", 0}, {"last_season", 0}});
}

// Keeps three things in step: the episode count in the listing row, the number given out, and the
// episode listing. Numbers run on through the whole series whatever the season. An id that no row
// has changes no row, yet still gets numbers from 1; the differing defaults, -1 and 0, keep a row
// without an id from matching a body without one.
std::uint32_t FakeSite::count_episode(const json::Value& body) {
  const std::int64_t series_id = body.value("series_id", std::int64_t{0});
  for (auto& row : series_)
    if (row.value("id", std::int64_t{-1}) == series_id) row["episodes"] = row.value("episodes", 0) + 1;
  const std::uint32_t number = ++episode_counts_[series_id];
  listed_episodes_[series_id].push_back({{"number", number},
                                         {"title", body.value("title", "")},
                                         {"video", body.value("video", "")},
                                         {"season", body.contains("season") ? body["season"] : json::Value()}});
  return number;
}

// Starts again from the series a test added, then replays the logs up to `to`. The logs themselves
// are not cut. With a given series 50, one made as 51 before `to` and one made as 52 after it, the
// listing holds 50 and 51 and the next series is 52 again.
void FakeSite::rewind(std::chrono::steady_clock::time_point to) {
  std::lock_guard lock(mutex_);
  series_ = given_;
  episode_counts_.clear();
  for (const json::Value& series : given_)
    episode_counts_[series.value("id", std::int64_t{0})] = series.value("episodes", 0u);
  // Only episodes added by request are listed, so clearing and replaying restores the list; the
  // earlier episodes of a given series exist as a count alone.
  listed_episodes_.clear();
  next_series_id_ = 41;
  for (const json::Value& series : given_)
    next_series_id_ = std::max(next_series_id_, series.value("id", std::int64_t{0}) + 1);
  for (const Created& made : created_) {
    if (made.at > to) continue;
    list(made);
    next_series_id_ = std::max(next_series_id_, made.id + 1);
  }
  // Comes after the series are listed again, because count_episode() raises the count in a row
  // that must already be there. It is called directly, not through add_episode(), which would log
  // the episode a second time.
  for (const Added& episode : added_)
    if (episode.at <= to) count_episode(episode.body);
}

void FakeSite::use_storage(std::optional<json::Value> part_size) {
  std::lock_guard lock(mutex_);
  storage_ = true;
  part_size_ = std::move(part_size);
}

void FakeSite::sign_with(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  signed_url_ = std::move(url);
}

void FakeSite::accept_at_most(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  accept_at_most_ = bytes;
}

// A finished upload also gives "" when the site discards bytes; stored_names() tells that apart
// from an unknown name.
std::string FakeSite::stored(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = finished_.find(name);
  return it == finished_.end() ? std::string() : it->second;
}

std::vector<std::string> FakeSite::stored_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : finished_) names.push_back(name);
  return names;
}

std::vector<FakeSite::Received> FakeSite::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::uint64_t FakeSite::bytes_received() const {
  std::lock_guard lock(mutex_);
  return bytes_received_;
}

void FakeSite::inject(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

const char* before_name(Before before) {
  switch (before) {
    case Before::BadGateway: return "a gateway's 502, the site behind it down";
    case Before::Updating: return "the site's own 503, being updated";
    case Before::Dropped: return "the connection dropped before the request went through";
  }
  return "?";
}

// Turns each way of failing into an ordinary fault. It takes no lock itself, because inject() does
// and the mutex cannot be locked twice by one thread.
void FakeSite::fail_before_work(const std::string& method, const std::string& path, Before before, int times,
                                int skip) {
  switch (before) {
    case Before::BadGateway:
      inject(Fault::answer(method, path, 502, gateway_page(Fate::BadGateway), times, skip));
      return;
    case Before::Updating:
      inject(Fault::answer(method, path, 503, R"({"error":"The site is being updated. Try again in a minute."})",
                           times, skip));
      return;
    case Before::Dropped:
      inject({method, path, Fault::Kind::Closed, 0, "", times, skip});
      return;
  }
}

// Kept by the server and not in faults_, so these failures count in failed_after_work() and not in
// faults_answered().
void FakeSite::fail_after_work(std::string method, std::string path, Fate fate, int times, int skip) {
  server_.fail_after_work(std::move(method), std::move(path), fate, times, skip);
}

void FakeSite::clear_faults() {
  {
    std::lock_guard lock(mutex_);
    faults_.clear();
    // Only requests not yet given up on are forgotten. Work already in late_work_ still lands at
    // its time, and holds stay set.
    lates_.clear();
  }
  server_.clear_failures();
}

void FakeSite::finish_late(const std::string& method, const std::string& path, Fate fate,
                           std::chrono::milliseconds delay, int times, int skip) {
  std::lock_guard lock(mutex_);
  lates_.push_back({method, path, fate, delay, times, skip});
}

bool FakeSite::late_work_pending() const {
  std::lock_guard lock(mutex_);
  land_late_work();
  return !late_work_.empty();
}

// Sleeps until the earliest due time, lands what is due and looks again, so work due in 100 ms and
// in 300 ms takes two rounds. An early wake-up does no harm, as the loop checks the queue each
// time.
void FakeSite::wait_late_work() {
  Lock lock(mutex_);
  for (land_late_work(); !late_work_.empty(); land_late_work()) {
    const auto due = std::min_element(late_work_.begin(), late_work_.end(), [](const LateWork& a, const LateWork& b) {
                       return a.due < b.due;
                     })->due;  // a copy: the work may change while the lock is let go
    changed_.wait_until(lock, due);
  }
}

void FakeSite::land_late_work_now() {
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Work already overdue keeps its own earlier time, so it still lands first and is recorded as
    // made then.
    for (LateWork& work : late_work_) work.due = std::min(work.due, now);
    land_late_work();
  }
  // Wakes wait_late_work(), which would otherwise sleep on until the old due time.
  changed_.notify_all();
}

// Runs after the session check and before any hold, so a request given up on is not held. The
// answer is made at once, and `work` is queued to run `delay` from now.
bool FakeSite::gives_up(const httplib::Request& req, httplib::Response& res,
                        std::function<void(std::chrono::steady_clock::time_point)> work) {
  const auto late = std::find_if(lates_.begin(), lates_.end(), [&](Late& l) {
    if (l.method != req.method || l.path != req.path || l.times <= 0) return false;
    // Counts down on each matching request. With skip 2 the first two see 2 and 1 and pass, the
    // third sees 0 and is taken, and from then on the value is negative, so `times` alone decides.
    // An entry still skipping does not end the search, so a later entry for the same path counts
    // the same request too.
    return l.skip-- <= 0;
  });
  if (late == lates_.end()) return false;
  --late->times;
  ++faults_answered_;
  late_work_.push_back({std::chrono::steady_clock::now() + late->delay, std::move(work)});
  if (late->fate == Fate::Closed) {
    server_.drop(req);
  } else {
    res.status = late->fate == Fate::BadGateway ? 502 : 504;
    res.set_content(gateway_page(late->fate), "text/html");
  }
  return true;
}

void FakeSite::land_late_work() const {
  // Every look at the site comes here first, so the work is done by its
  // time whoever looks; the site itself is never const.
  auto& late_work = const_cast<FakeSite*>(this)->late_work_;
  const auto now = std::chrono::steady_clock::now();
  // A stable sort, so works due at the same moment, as after land_late_work_now(), keep the order
  // they had in the queue.
  std::stable_sort(late_work.begin(), late_work.end(), [](const LateWork& a, const LateWork& b) { return a.due < b.due; });
  while (!late_work.empty() && late_work.front().due <= now) {
    const LateWork done = std::move(late_work.front());
    late_work.erase(late_work.begin());
    // Given its due time, not the present one: work due at 100 ms but first looked at after 500 ms
    // is recorded as made at 100 ms, which is the time rewind() compares.
    done.work(done.due);
  }
}

// A slug that is absent or empty never clashes. The comparison is with the current listing, so a
// series that rewind() took away frees its address.
bool FakeSite::slug_taken(const std::vector<std::pair<std::string, std::string>>& fields) const {
  std::string slug;
  for (const auto& [key, value] : fields)
    if (key == "slug") slug = value;
  return !slug.empty() && std::any_of(series_.begin(), series_.end(),
                                      [&](const json::Value& row) { return row.value("slug", "") == slug; });
}

// Sets the id and time in the caller's own `made`, before the copy goes into the log, so the
// handler can answer with the id.
void FakeSite::make_series(Created& made, std::chrono::steady_clock::time_point at) {
  made.id = next_series_id_++;
  made.at = at;
  created_.push_back(made);
  list(made);
}

// Logs the body for episodes() and again with its time for rewind(), then lists it. The series is
// not checked, so an episode for an unknown id is accepted.
std::uint32_t FakeSite::add_episode(const json::Value& body, std::chrono::steady_clock::time_point at) {
  episodes_.push_back(body);
  added_.push_back({body.value("series_id", std::int64_t{0}), at, body});
  return count_episode(body);
}

void FakeSite::hold(const std::string& method, const std::string& path, int skip) {
  std::lock_guard lock(mutex_);
  holds_.push_back({method, path, skip, false});
  // Both values are left over from an earlier hold: with released_ still true the next request
  // would not stop, and with held_ above 0 held() would return before one had come.
  held_ = 0;
  released_ = false;
}

// False when the time runs out first. held_ does not fall on release(), so this stays true until
// the next hold().
bool FakeSite::held(std::chrono::milliseconds timeout) {
  Lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ > 0; });
}

void FakeSite::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// The first fault in order that matches and is not spent decides. With skip 1 and times 2, the
// first request passes, the second and third fail and the fourth passes. Two faults of one time
// each on the same path are answered one after the other.
std::optional<FakeSite::Fault> FakeSite::fault_for(const std::string& method, const std::string& path) {
  for (Fault& f : faults_) {
    if (f.method != method || f.path != path || f.times <= 0) continue;
    if (f.skip > 0) {
      --f.skip;
      // Ends the search, so a later fault for the same path neither answers nor counts this
      // request.
      return std::nullopt;
    }
    --f.times;
    ++faults_answered_;
    return f;
  }
  return std::nullopt;
}

bool FakeSite::answer_fault(const Fault& fault, const httplib::Request& req, httplib::Response& res) {
  switch (fault.kind) {
    case Fault::Kind::Status:
    case Fault::Kind::Made:
      res.status = fault.status;
      res.set_content(fault.body, fault.body.starts_with("<") ? "text/html" : "application/json");
      return true;
    case Fault::Kind::Closed:
      server_.drop(req);
      return true;
    case Fault::Kind::CutBody:
      // Promises 2000 bytes, writes the 10 of the opening member and then returns false, which
      // breaks the connection off, so the client is left with a body shorter than its announced
      // length.
      res.set_content_provider(2000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write(R"({"offset":)", 10);
        return false;
      });
      return true;
    case Fault::Kind::Drop:
      res.set_content_provider(2000, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) {
        return false;
      });
      return true;
    case Fault::Kind::Trickle:
      // An earlier release() leaves this true, which would end the trickle at its first byte.
      released_ = false;
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        // The provider runs after the handler has returned and its lock is gone, so it takes the
        // lock itself. Sleeping before that leaves other requests free to go on, and checking
        // stopping() lets the server shut down without a release().
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
          std::lock_guard lock(mutex_);
          if (released_ || server_.stopping()) {
            sink.done();
            return true;
          }
        }
        return sink.write(" ", 1);
      });
      return true;
    case Fault::Kind::RepeatOffset:
      return false;
  }
  return false;
}

// A hold stops one request. With skip 1 the first matching request passes, the second waits and
// the third passes, as the hold is erased before the wait.
void FakeSite::maybe_hold(Lock& lock, const std::string& method, const std::string& path) {
  for (auto it = holds_.begin(); it != holds_.end(); ++it) {
    if (it->method != method || it->path != path) continue;
    if (it->skip-- > 0) return;
    holds_.erase(it);
    ++held_;
    changed_.notify_all();
    // Gives up the mutex while it waits, so other requests and the test go on. State may have
    // changed on waking; callers therefore look things up after this call, not before.
    changed_.wait(lock, [&] { return released_; });
    return;
  }
}

bool FakeSite::admitted(const httplib::Request& req, httplib::Response& res) const {
  const std::string cookie = req.get_header_value("cookie");
  // The cookie header must begin with this 11-character name, and all that follows is taken as the
  // token, so a second cookie after it makes the session unknown.
  const bool live = cookie.rfind("rb_session=", 0) == 0 &&
                    std::find(tokens_.begin(), tokens_.end(), cookie.substr(11)) != tokens_.end();
  if (!live) {
    reply_json(res, {{"error", "Not signed in."}}, 404);
    return false;
  }
  if (req.get_header_value("origin") != url()) {
    reply_json(res, {{"error", "Requests must come from the site's own origin."}}, 403);
    return false;
  }
  return true;
}

void FakeSite::finish(const std::string& name, std::string bytes) { finished_[name] = std::move(bytes); }

bool FakeSite::refuses(const std::string& route, httplib::Response& res) const {
  const auto it = replies_.find(route);
  // A 2xx reply is no refusal: the route does its work first and then sends that reply itself.
  if (it == replies_.end() || (it->second.first >= 200 && it->second.first < 300)) return false;
  res.status = it->second.first;
  res.set_content(it->second.second, "application/json");
  return true;
}

// Faults come before the session check, so one is spent, and answers, even when the client is not
// signed in. Handlers that read a body in pieces do so before taking the lock, so a slow sender
// does not stop the others.
void FakeSite::routes() {
  httplib::Server& s = server_.routes();

  s.Post("/api/admin/login", [this](const httplib::Request& req, httplib::Response& res) {
    Lock lock(mutex_);
    if (auto f = fault_for("POST", req.path); f && answer_fault(*f, req, res)) return;
    // Parsing is told not to throw, so a body that is not JSON ends up as a value that is no
    // object and gets the 401 below.
    json::Value body = json::Value::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("email", "") != email || body.value("password", "") != password) {
      reply_json(res, {{"error", "Wrong e-mail or password."}}, 401);
      return;
    }
    // Earlier sessions stay valid beside the new one.
    tokens_.push_back("tok-" + std::to_string(next_token_++));
    ++logins_;
    reply_json(res, {{"token", tokens_.back()}});
  });

  // `route` is both the key of a set reply and the member name in the answer. It is kept as a bare
  // pointer, which holds because the callers pass string literals.
  const auto listing = [this](const char* route) {
    return [this, route](const httplib::Request& req, httplib::Response& res) {
      Lock lock(mutex_);
      land_late_work();
      if (auto f = fault_for("GET", req.path); f && answer_fault(*f, req, res)) return;
      if (!admitted(req, res)) return;
      maybe_hold(lock, "GET", req.path);
      if (auto it = replies_.find(route); it != replies_.end()) {
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
        return;
      }
      const auto& items = std::string(route) == "series" ? series_ : genres_;
      reply_json(res, {{route, items}});
    };
  };
  s.Get("/api/admin/series", listing("series"));
  s.Get(R"(/api/admin/series/(-?\d+)/episodes)", [this](const httplib::Request& req, httplib::Response& res) {
    Lock lock(mutex_);
    land_late_work();
    if (!episode_listing_) {  // as a site without the route: found before any session is looked at
      res.status = 404;
      return;
    }
    // Reached only with the listing turned on, so until then a fault set for this path is not used
    // up.
    if (auto f = fault_for("GET", req.path); f && answer_fault(*f, req, res)) return;
    if (!admitted(req, res)) return;
    maybe_hold(lock, "GET", req.path);
    // A series with no added episodes, or one that does not exist, gets an empty list and not a
    // 404.
    const auto it = listed_episodes_.find(std::stoll(req.matches[1]));
    reply_json(res, {{"episodes", it == listed_episodes_.end() ? json::Value::array() : json::Value(it->second)}});
  });
  s.Get("/api/admin/genres", listing("genres"));

  s.Post("/api/admin/series",
         [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
           Created made;
           if (req.is_multipart_form_data()) {
             reader(
                 [&](const httplib::MultipartFormData& part) {
                   made.fields.emplace_back(part.name, "");
                   return true;
                 },
                 [&](const char* data, std::size_t n) {
                   // The data of one part may come in several pieces, so each is appended to the
                   // field begun last.
                   made.fields.back().second.append(data, n);
                   return true;
                 });
           } else {
             // A body of another kind is read to its end and dropped; the series is then made
             // without fields.
             std::uint64_t ignored = 0;
             read_body(reader, false, ignored);
           }
           Lock lock(mutex_);
           land_late_work();
           const std::optional<Fault> fault = fault_for("POST", req.path);
           // A Made fault is put aside here and answered once the series exists.
           if (fault && fault->kind != Fault::Kind::Made && answer_fault(*fault, req, res)) return;
           if (!admitted(req, res)) return;
           // Made later unless the site refuses it then, as it answers no one.
           if (gives_up(req, res, [this, made](std::chrono::steady_clock::time_point at) mutable {
                 // Refusal and slug are judged when the work lands, by the replies and listing of
                 // that moment. `unheard` only gives refuses() somewhere to write.
                 httplib::Response unheard;
                 if (!refuses("create", unheard) && !slug_taken(made.fields)) make_series(made, at);
               }))
             return;
           maybe_hold(lock, "POST", req.path);
           if (refuses("create", res)) return;
           if (slug_taken(made.fields)) {
             reply_json(res, {{"error", "That web address is taken."}}, 409);
             return;
           }
           // Timed after any hold, so a held series counts as made when it was released.
           make_series(made, std::chrono::steady_clock::now());
           if (fault) {  // made, then failed
             answer_fault(*fault, req, res);
             return;
           }
           // Only a 2xx reply gets here, since refuses() returned earlier for the rest. The series
           // is made, but on_made is not called.
           if (auto it = replies_.find("create"); it != replies_.end()) {
             res.status = it->second.first;
             res.set_content(it->second.second, "application/json");
             return;
           }
           // on_made may call created() or other members that lock the mutex, which would deadlock
           // if it were still held here.
           lock.unlock();
           if (on_made) on_made();
           reply_json(res, {{"id", made.id}});
         });

  // Follows the same steps as a new series, without the slug check.
  s.Post("/api/admin/episodes", [this](const httplib::Request& req, httplib::Response& res) {
    Lock lock(mutex_);
    land_late_work();
    const std::optional<Fault> fault = fault_for("POST", req.path);
    if (fault && fault->kind != Fault::Kind::Made && answer_fault(*fault, req, res)) return;
    if (!admitted(req, res)) return;
    const json::Value body = json::Value::parse(req.body, nullptr, false);
    if (gives_up(req, res, [this, body](std::chrono::steady_clock::time_point at) {
          httplib::Response unheard;
          if (!refuses("episode", unheard)) add_episode(body, at);
        }))
      return;
    maybe_hold(lock, "POST", req.path);
    if (refuses("episode", res)) return;
    const std::uint32_t number = add_episode(body, std::chrono::steady_clock::now());
    if (fault) {  // added, then failed
      answer_fault(*fault, req, res);
      return;
    }
    if (auto it = replies_.find("episode"); it != replies_.end()) {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
      return;
    }
    lock.unlock();
    if (on_made) on_made();
    reply_json(res, {{"number", number}});
  });

  s.Get("/api/upload", [this](const httplib::Request& req, httplib::Response& res) {
    Lock lock(mutex_);
    if (auto f = fault_for("GET", req.path); f && answer_fault(*f, req, res)) return;
    if (!admitted(req, res)) return;
    maybe_hold(lock, "GET", req.path);
    const std::string id = req.get_param_value("id");
    // An unknown id gets a fresh record with nothing held, so a new upload is told to start at 0
    // and a broken one where it stopped.
    Upload& upload = uploads_[id];
    upload.total = number_param(req, "total");
    reply_json(res, {{"direct", storage_}, {"offset", upload.held}});
  });

  s.Post("/api/upload", [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
    std::uint64_t count = 0;
    std::string bytes = read_body(reader, !discard_, count);
    Lock lock(mutex_);
    const std::uint64_t offset = number_param(req, "offset");
    // Logged before any fault or refusal, so received() and bytes_received() include chunks that
    // were sent but not kept.
    received_.push_back({req.target, offset, count});
    bytes_received_ += count;
    std::optional<Fault> fault = fault_for("POST", req.path);
    if (fault && answer_fault(*fault, req, res)) return;
    if (!admitted(req, res)) return;
    maybe_hold(lock, "POST", req.path);
    const std::string id = req.get_param_value("id");
    Upload& upload = uploads_[id];
    upload.total = number_param(req, "total");
    if (fault) {  // RepeatOffset: nothing kept
      reply_json(res, {{"offset", offset}});
      return;
    }
    // A chunk must start exactly where the kept bytes end; the 409 carries that offset so the
    // client can go on from there.
    if (offset != upload.held) {
      reply_json(res, {{"offset", upload.held}}, 409);
      return;
    }
    // With a limit of 600, a chunk of 1000 bytes at offset 0 leaves 600 held, and the answer asks
    // for the rest from 600.
    const std::uint64_t kept = std::min<std::uint64_t>(count, accept_at_most_);
    if (!discard_) upload.bytes.append(bytes, 0, kept);
    // Counted even when bytes are discarded, so offsets and completion work the same in both
    // modes.
    upload.held += kept;
    if (upload.held >= upload.total) {
      // Kept whole, so asking again finds the file complete.
      const std::string name = req.get_param_value("kind") + "/" + id;
      finish(name, upload.bytes);
      reply_json(res, {{"name", name}});
      return;
    }
    reply_json(res, {{"offset", upload.held}});
  });

  s.Post("/api/upload/r2", [this](const httplib::Request& req, httplib::Response& res) {
    Lock lock(mutex_);
    if (auto f = fault_for("POST", req.path); f && answer_fault(*f, req, res)) return;
    if (!admitted(req, res)) return;
    const json::Value body = json::Value::parse(req.body, nullptr, false);
    // Anything but an object leaves the action empty and falls to the 400 at the end, so the
    // branches between can read members from `body`.
    const std::string action = body.is_object() ? body.value("action", "") : "";
    if (action == "create") {
      // Both names use one number, raised only on the next line: up-1 goes with stored-1, then
      // up-2 with stored-2.
      const std::string id = "up-" + std::to_string(next_storage_);
      const std::string name = "stored-" + std::to_string(next_storage_++);
      storage_uploads_[id].name = name;
      json::Value reply = {{"name", name}, {"uploadId", id}};
      if (part_size_) reply["partSize"] = *part_size_;
      reply_json(res, reply);
    } else if (action == "sign") {
      const std::string id = body.value("uploadId", "");
      const std::string part = std::to_string(body.value("part", 0));
      json::Value reply = json::Value::object();
      // Three cases: no address set signs the site's own storage route, an empty one leaves "url"
      // out of the reply, and any other is given for every part alike.
      if (!signed_url_)
        reply["url"] = url() + "/storage/" + id + "/" + part + "?sig=secret-signature-" + part;
      else if (!signed_url_->empty())
        reply["url"] = *signed_url_;
      reply_json(res, reply);
    } else if (action == "complete") {
      auto it = storage_uploads_.find(body.value("uploadId", ""));
      if (it == storage_uploads_.end()) {
        reply_json(res, {{"error", "No such upload."}}, 400);
        return;
      }
      std::string bytes;
      // The map is ordered by part number, so the file comes out right whatever order the parts
      // arrived in: part 9 goes before part 10.
      for (auto& [n, part] : it->second.parts) bytes += part;
      const std::string name = it->second.name;
      finish(name, std::move(bytes));
      // The name was copied first because this destroys the record. Completing the same upload
      // again answers 400.
      storage_uploads_.erase(it);
      reply_json(res, complete_without_name_ ? json::Value::object() : json::Value{{"name", name}});
    } else {
      reply_json(res, {{"error", "Unknown action."}}, 400);
    }
  });

  s.Put(R"(/storage/([^/]+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    std::uint64_t count = 0;
    std::string bytes = read_body(reader, !discard_, count);
    Lock lock(mutex_);
    const std::uint64_t part = std::stoull(req.matches[2]);
    received_.push_back({req.target, part, count});
    bytes_received_ += count;
    // Faults and holds for parts are set under the fixed path "/storage", as each part has a path
    // of its own. No session is asked for here.
    if (auto f = fault_for("PUT", "/storage"); f && answer_fault(*f, req, res)) return;
    maybe_hold(lock, "PUT", "/storage");
    // Looked up after the hold, since the upload may have been completed and erased meanwhile.
    auto it = storage_uploads_.find(req.matches[1]);
    if (it == storage_uploads_.end()) {
      res.status = 404;
      return;
    }
    // A part sent again replaces the earlier one, so a retry does not double its bytes.
    it->second.parts[part] = std::move(bytes);
    res.status = 200;
  });
}

}  // namespace varnelle::testing
