// The test's side of the search: the clean run, the cases at every write, and
// the checks of each case against the clean run.
#include "writes/search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/json_lenient.hpp"
#include "core/jobs/job.hpp"
#include "core/library/film_listing.hpp"
#include "core/library/manifest.hpp"
#include "core/paid.hpp"
#include "core/media/srt.hpp"
#include "core/settings.hpp"
#include "core/translate/result.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "writes/written.hpp"
#include "support/bounds.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

// The lasting call a case holds, the one whose answer it loses, and those
// that came since the last hold.
struct Services::Gate {
  std::mutex mutex;
  std::optional<std::size_t> held;
  fs::path dir;
  std::optional<std::pair<std::size_t, Fate>> fails;
  std::vector<bool> seen;  // whether each was billed
};

Services::Services() : gate_(std::make_shared<Gate>()) {}

void Services::fail_lasting(std::optional<std::pair<std::size_t, Fate>> k) {
  const std::lock_guard lock(gate_->mutex);
  gate_->fails = k;
}

std::function<void()> Services::lasting(bool billed, std::function<void(Fate)> fail) {
  return [gate = gate_, billed, fail = std::move(fail)] {
    fs::path dir;
    {
      const std::lock_guard lock(gate->mutex);
      gate->seen.push_back(billed);
      if (fail && gate->fails && gate->fails->first == gate->seen.size() - 1) fail(gate->fails->second);
      if (gate->held != gate->seen.size() - 1) return;
      dir = gate->dir;
    }
    write_text(dir / "asked", "");
    // A studio that never closes (a case that went wrong) is answered at last.
    const auto until = std::chrono::steady_clock::now() + hang_bound();
    while (!fs::exists(dir / "closing") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A service's answer comes a while after the close began, never at
    // once: a quit that does not wait for the call is done before it lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
}

std::vector<bool> Services::hold_lasting(std::optional<std::size_t> k, const fs::path& gate) {
  const std::lock_guard lock(gate_->mutex);
  gate_->held = k;
  gate_->dir = gate;
  return std::exchange(gate_->seen, {});
}

void Services::paid(const FakeServer& server, std::function<std::optional<std::string>(const SeenRequest&)> asked) {
  logs_.push_back([&server, asked = std::move(asked)] {
    std::vector<PaidAsk> out;
    for (const SeenRequest& request : server.requests())
      if (std::optional<std::string> what = asked(request))
        out.push_back({std::move(*what), request.answer, request.at});
    return out;
  });
}

void Services::posted(std::function<std::vector<PaidAsk>()> made) { posts_.push_back(std::move(made)); }

void Services::rewinds(std::function<void(std::chrono::steady_clock::time_point)> to) {
  rewinds_.push_back(std::move(to));
}

void Services::rewind(std::chrono::steady_clock::time_point to) const {
  for (const auto& rewind : rewinds_) rewind(to);
}

std::vector<std::vector<PaidAsk>> Services::asks() const {
  std::vector<std::vector<PaidAsk>> out;
  for (const auto& log : logs_) out.push_back(log());
  return out;
}

std::vector<std::vector<PaidAsk>> Services::posts() const {
  std::vector<std::vector<PaidAsk>> out;
  for (const auto& log : posts_) out.push_back(log());
  return out;
}

namespace {

struct Problem {
  std::string kind;
  std::string text;
};

// One case of the search: a mode at one write, and the step taken.
struct WriteCase {
  std::string mode;  // "crash", "full-a", "full-b"
  std::size_t write = 0;
  std::string file;  // what the write lands
  std::string step;
};

// The mode as a case names it.
std::string mode_name(Mode mode) {
  switch (mode) {
    case Mode::Crash: return "crash";
    case Mode::Full: return "full-a";
    case Mode::FullRestart: return "full-b";
    case Mode::FullKill: return "full-kill";
  }
  return "?";
}

// A fate as a case names it.
const char* fate_slug(Fate fate) {
  switch (fate) {
    case Fate::BadGateway: return "502";
    case Fate::GatewayTimeout: return "504";
    case Fate::Closed: return "closed";
    case Fate::Cut: return "cut";
    case Fate::Stall: return "stall";
  }
  return "?";
}

// The shard of `count` that takes the crash before the write of `key`: by
// the key's FNV-1a hash, the same in every process.
std::size_t crash_shard(const std::string& key, std::size_t count) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<std::size_t>(hash % count);
}

// Whether a failure's text names the step that mends it: a control the
// screen offers (Try again, Resume, Start over, Run again, Retry), or what
// to do outside the studio first (free some space, install a program, add a
// key in Settings, sign in). Words that merely sound like a step ("could
// not open …", "… failed to start") name none.
bool tells_next_step(const std::string& text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kNextSteps[] = {
      "try again", "resume", "start over", "run again", "retry",   "free some space",
      "install",   "in settings", "choose",  "sign in",
  };
  return std::any_of(std::begin(kNextSteps), std::end(kNextSteps),
                     [&](const char* step) { return lower.find(step) != std::string::npos; });
}

// The files under `root` with their bytes, to look for answers in; not a
// writer's temporary file, which holds nothing until it lands.
std::vector<std::string> contents(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->path().filename().string().ends_with("tmp~"))
      out.push_back(read_text(it->path()));
  return out;
}

// `value` without the members named `varying`, at any depth.
template <class Json>
void drop_members(Json& value, const std::vector<std::string>& varying) {
  if (value.is_object())
    for (const std::string& key : varying) value.erase(key);
  if (value.is_structured())
    for (auto& inner : value) drop_members(inner, varying);
}

// A product's text as compared: a JSON one without its varying members.
std::string steady(std::string text, const std::vector<std::string>& varying) {
  if (varying.empty()) return text;
  try {
    json::Ordered value = json::Ordered::parse(text);
    drop_members(value, varying);
    return value.dump();
  } catch (const json::Ordered::exception&) {
    return text;  // not JSON: compared byte for byte
  }
}

bool holds(const std::vector<std::string>& files, const std::string& answer) {
  return !answer.empty() &&
         std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.find(answer) != std::string::npos; });
}

// Where `now` first differs from `was`: a little of each from there.
std::string where_differ(const std::string& now, const std::string& was) {
  const std::size_t at = std::mismatch(now.begin(), now.begin() + std::min(now.size(), was.size()), was.begin()).first -
                         now.begin();
  const std::size_t from = at > 120 ? at - 120 : 0;
  return "…" + now.substr(from, 240) + "… where the other has …" + was.substr(from, 240) + "…";
}

std::optional<std::string> replay_filter() {
  const char* one = std::getenv("VARNELLE_WRITE_CASE");
  return one && *one ? std::optional<std::string>(one) : std::nullopt;
}

bool deep() {
  const char* how = std::getenv("VARNELLE_WRITE_SEARCH");
  return how && std::string(how) == "deep";
}

// The steps the page offers for work (a job, or the scenario's own record of
// it) that stands in `state` after a start of the studio (whose sweep pauses
// a job left running); "again" (the save, or the ask, once more) for an
// action that leaves nothing to follow.
std::vector<std::string> offered(const Scenario& s, bool followed, const std::string& state) {
  if (!followed) return {"again"};
  if (state == "none" || !s.listed) return {"start"};
  if (state == "done") return {"run-again"};
  if (state == "failed") return s.start_over ? std::vector<std::string>{"try-again", "start-over"}
                                              : std::vector<std::string>{"try-again"};
  std::vector<std::string> steps{"resume"};
  if (s.edit) steps.push_back("edit");
  if (s.some_cues) steps.push_back("some-cues");
  if (s.start_over) steps.push_back("start-over");
  return steps;
}

class Searcher {
 public:
  // A pass (none) plays the clean run alone.
  Searcher(const Scenario& s, std::optional<Shard> shard) : s_(s), shard_(shard) {
    world_.library = home() / "library";
    world_.config = FakeShell().config_dir();
    world_.film = world_.library / "Film";
    base_ = temp_dir("search-" + s.name);
  }

  void run() {
    // A row's media is made once for all the tests of a run (and the runs
    // after, with the same ffmpeg), then copied.
    media_cache() = fs::read_symlink("/proc/self/exe").parent_path() / "write-search-media";
    fs::create_directories(media_cache());
    s_.services(services_);
    // Another search in this process may have left its film.
    for (const fs::path& dir : {world_.library, world_.config}) fs::remove_all(dir);
    Settings settings = Settings::defaults();
    settings.library_dir = world_.library;
    settings.save(world_.config);
    fs::create_directories(world_.film);
    s_.prepare(world_);
    if (s_.ready) {
      const json::Value ready = child({{"act", "ready"}});
      ASSERT_FALSE(ready.contains("threw") || ready.contains("process")) << s_.name << ": its film could not be made ready: " << ready.dump(2);
    }
    copy_tree(world_.library, base_ / "pristine" / "library");
    copy_tree(world_.config, base_ / "pristine" / "config");

    const auto mark = marks();
    // A crash starts from the folders as they were at a write, a full disk
    // from the pristine ones: the clean run keeps a copy at each of the
    // shard's writes.
    clean_start_ = std::chrono::steady_clock::now();
    json::Value clean = {{"act", "clean"}};
    clean["landed"] = (base_ / "landed").string();
    if (shard_) {
      clean["snapshots"] = (base_ / "snap").string();
      // A replay keeps a copy at every write: the case it names may be any.
      if (!replay_filter()) clean["shard"] = {{"index", shard_->index}, {"count", shard_->count}};
    }
    services_.hold_lasting(std::nullopt);
    clean_ = child(std::move(clean));
    lasting_ = services_.hold_lasting(std::nullopt);
    clean_asks_ = asked_since(mark);
    clean_posts_ = posted_since(mark);
    ASSERT_FALSE(clean_.contains("threw") || clean_.contains("process") || !clean_["failures"].empty())
        << s_.name << ": the clean run failed: " << clean_.dump(2);
    if (clean_.contains("job")) {
      job_ = clean_["job"].get<std::string>();
      ASSERT_EQ(clean_["ended"].value("state", ""), "done") << s_.name << ": the clean run did not finish";
      jobs_ = clean_["ended"]["dir"].get<std::string>();
    }
    products_ = products();
    const std::vector<std::string> at_end = contents(world_.library);
    for (const PaidAsk& ask : clean_asks_)
      if (holds(at_end, ask.answer)) kept_at_end_.insert(ask.asked);
    for (const Problem& p : finished_outputs()) finished_clean_.insert(p.text);
    writes_ = clean_["writes"];
    ASSERT_FALSE(writes_.empty()) << s_.name << ": the clean run wrote nothing";
    for (const Problem& p : clean_faults())
      ADD_FAILURE() << s_.name << ", the clean run: [" << p.kind << "] " << p.text;
    same_keys_as_before();
    if (!shard_) {
      std::cout << "[write search] " << s_.name << " clean pass: " << writes_.size() << " write points\n";
      return;
    }

    const std::optional<std::string> only = replay_filter();
    const std::map<std::size_t, std::set<std::string>> kept = landings();
    const std::set<std::pair<std::size_t, Mode>> mine = plan(only.has_value(), kept);
    std::map<Mode, std::size_t> cases;
    for (std::size_t i = 0; i < writes_.size(); ++i) {
      for (Mode mode : {Mode::Crash, Mode::Full, Mode::FullRestart}) {
        if (!mine.count({i, mode})) continue;
        if (mode == Mode::Crash) {
          for (const std::string& step : crash_steps(i)) {
            WriteCase c{"crash", i, writes_[i]["file"], step};
            if (only && *only != replay(c) && *only != "crash:" + std::to_string(i)) continue;
            ++cases[mode];
            crash(c);
          }
        } else {
          WriteCase c{mode_name(mode), i, writes_[i]["file"], ""};
          if (only && *only != replay(c)) continue;
          ++cases[mode];
          full(c);
        }
      }
    }
    std::size_t closes = 0;
    for (std::size_t k = 0; k < lasting_.size(); ++k)
      for (const std::string mode : {"full-close-a", "full-close-b"}) {
        WriteCase c{mode, k, "the call under way", ""};
        if (only ? *only != replay(c) : crash_shard(replay(c), shard_->count) != shard_->index) continue;
        ++closes;
        closed(c);
      }
    std::size_t quits = 0;
    for (std::size_t k : billed_keeps()) {
      WriteCase c{"full-quit", k, writes_[k]["file"], ""};
      if (only ? *only != replay(c) : crash_shard(replay(c), shard_->count) != shard_->index) continue;
      ++quits;
      quit_holding(c);
    }
    std::size_t losses = 0;
    for (std::size_t k = 0; k < lasting_.size(); ++k)
      for (const Fate fate : kFates)
        for (const char* then : {"a", "b"}) {
          if (!lasting_[k]) continue;  // a site's posts are the publish rows' own
          WriteCase c{std::string("lost-") + fate_slug(fate) + "-" + then, k, "the call under way", ""};
          if (only ? *only != replay(c) : crash_shard(replay(c), shard_->count) != shard_->index) continue;
          ++losses;
          lost_answer(c, fate);
        }
    std::size_t kills = 0;
    for (const auto& landed : kept) {
      const std::size_t k = landed.first;
      if (!mine.count({k, Mode::FullKill})) continue;
      WriteCase c{mode_name(Mode::FullKill), k, writes_[k]["file"], ""};
      if (only && *only != replay(c)) continue;
      ++kills;
      kill_holding(c, kept);
    }
    summary(cases, closes, quits, losses, kills);
  }

 private:
  // How many paid requests and posts each service had seen.
  struct Marks {
    std::vector<std::size_t> asks, posts;
  };

  json::Value child(json::Value order) {
    const std::string n = std::to_string(children_++);
    const fs::path order_file = base_ / ("order-" + n + ".json");
    const fs::path report_file = base_ / ("report-" + n + ".json");
    order["scenario"] = s_.name;
    order["film"] = world_.film.string();
    order["library"] = world_.library.string();
    order["config"] = world_.config.string();
    order["report"] = report_file.string();
    if (job_ && !order.contains("job")) order["job"] = *job_;
    if (job_) order["job_dir"] = jobs_.string();
    write_text(order_file, order.dump(2));
    process::Command cmd{fs::read_symlink("/proc/self/exe"), {}, {}, {}};
    cmd.env["VARNELLE_STUDIO_PROCESS"] = order_file.string();
    cmd.env["VARNELLE_TEST_HOME"] = home().string();
    for (const auto& [name, value] : services_.env) cmd.env[name] = value;
    const process::Output out = process::run(cmd);
    json::Value report = json::Value::object();
    try {
      report = json::parse(read_text(report_file));
    } catch (const Error&) {
      // Told below by the process's own ending.
    }
    if (!out.success() || !report.contains("failures")) {
      const std::string& err = out.err;
      report["process"] = out.status_text() + ": " + err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    }
    if (!report.contains("failures")) report["failures"] = json::Value::array();
    return report;
  }

  void restore(const fs::path& from) {
    for (const fs::path& dir : {world_.library, world_.config}) fs::remove_all(dir);
    copy_tree(from / "library", world_.library);
    copy_tree(from / "config", world_.config);
  }

  Marks marks() const {
    Marks out;
    for (const auto& log : services_.asks()) out.asks.push_back(log.size());
    for (const auto& log : services_.posts()) out.posts.push_back(log.size());
    return out;
  }

  static std::vector<PaidAsk> since(const std::vector<std::vector<PaidAsk>>& logs, const std::vector<std::size_t>& mark) {
    std::vector<PaidAsk> out;
    for (std::size_t k = 0; k < logs.size(); ++k)
      out.insert(out.end(), logs[k].begin() + static_cast<std::ptrdiff_t>(k < mark.size() ? mark[k] : 0), logs[k].end());
    return out;
  }
  std::vector<PaidAsk> asked_since(const Marks& mark) const { return since(services_.asks(), mark.asks); }
  std::vector<PaidAsk> posted_since(const Marks& mark) const { return since(services_.posts(), mark.posts); }

  // Nothing is made twice at a service: not what `made` already holds (what
  // stood there before the case), nor anything the case made.
  static void made_once(std::vector<PaidAsk> made, const std::vector<PaidAsk>& now, std::vector<Problem>& problems) {
    std::set<std::string> seen;
    for (const PaidAsk& post : made) seen.insert(post.asked);
    for (const PaidAsk& post : now)
      if (!seen.insert(post.asked).second)
        problems.push_back({"posted", "made twice at the service: " + post.asked.substr(0, 200)});
  }

  // The products as they stand: each file's bytes (a Khmer file's state as
  // its readers take it, without the note of the change before it), a
  // folder's files by name with their bytes, and the film's record of each
  // file without its times.
  std::map<std::string, std::string> products() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const std::string& name : s_.products) {
      const fs::path file = world_.film / name;
      if (!fs::exists(file, ec)) {
        out[name] = "(missing)";
      } else if (fs::is_directory(file, ec)) {
        std::map<std::string, std::string> files;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(file, ec))
          if (entry.is_regular_file(ec))
            files[entry.path().lexically_relative(file).string()] = steady(read_text(entry.path()), s_.varying);
        for (const auto& [rel, bytes] : files) out[name] += rel + "\n" + bytes + "\n";
      } else if (file.parent_path().filename() == "translate" && name.ends_with(".km.srt.json")) {
        json::Ordered state;
        translate::to_json(state, translate::State::load(world_.film / file.stem()));
        out[name] = state.dump();
      } else {
        out[name] = steady(read_text(file), s_.varying);
      }
    }
    try {
      const manifest::Manifest m = manifest::read_manifest(read_text(world_.film / "film.json"));
      for (const std::string& name : s_.products) {
        const auto it = m.files.find(name);
        if (it == m.files.end()) continue;
        json::Ordered record;
        manifest::to_json(record, it->second);
        record.erase("made_at");
        drop_members(record, s_.varying);
        out["film.json record of " + name] = record.dump();
      }
    } catch (const Error&) {
      out["film.json"] = "(unreadable)";
    }
    return out;
  }

  std::vector<std::string> crash_steps(std::size_t i) {
    restore(base_ / "snap" / std::to_string(i));
    std::string state = "none";
    if (job_) {
      try {
        state = std::string(jobs::state_name(jobs::Job::load(jobs::Job::path(jobs_, *job_)).state));
      } catch (const Error&) {
        // No record that reads: the page shows no job, and the user starts one.
      }
    } else if (s_.state) {
      state = s_.state(world_.film);
    }
    std::vector<std::string> steps = offered(s_, job_ || s_.state, state);
    if (deep()) return steps;
    return {steps[i % steps.size()]};
  }

  // The cases (write, mode) this shard takes, as Shard tells; a replay takes
  // every case, and its filter picks the one it names. A case's work
  // is guessed from what the cases of each mode take: a full disk plays the
  // whole action, and one closed between also starts a studio again, as a
  // kill after a billed answer's write (at the writes `kept` lists) does.
  std::set<std::pair<std::size_t, Mode>> plan(bool replaying,
                                              const std::map<std::size_t, std::set<std::string>>& kept) const {
    std::vector<std::size_t> order(writes_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return writes_[a]["key"].get<std::string>() < writes_[b]["key"].get<std::string>();
    });
    const auto searched = [&](std::size_t i, Mode mode) { return deep() || !s_.focus || s_.focus(writes_, i, mode); };
    std::vector<double> work(shard_->count, 0);
    std::set<std::pair<std::size_t, Mode>> mine;
    if (replaying) {  // any case, as the filter names it
      for (std::size_t i = 0; i < writes_.size(); ++i)
        for (Mode mode : {Mode::Crash, Mode::Full, Mode::FullRestart, Mode::FullKill}) mine.insert({i, mode});
      return mine;
    }
    const auto take = [&](std::size_t shard, std::size_t i, Mode mode, double cost) {
      work[shard] += cost;
      if (shard == shard_->index) mine.insert({i, mode});
    };
    for (std::size_t i : order)
      if (searched(i, Mode::Crash)) take(crash_shard(writes_[i]["key"], shard_->count), i, Mode::Crash, 1.0);
    for (std::size_t i : order)
      for (const auto& [mode, cost] :
           {std::pair{Mode::Full, 1.4}, std::pair{Mode::FullRestart, 1.6}, std::pair{Mode::FullKill, 1.6}})
        if (searched(i, mode) && (mode != Mode::FullKill || kept.count(i)))
          take(static_cast<std::size_t>(std::min_element(work.begin(), work.end()) - work.begin()), i, mode, cost);
    return mine;
  }

  // The clean run's writes by their keys, sorted: whatever order they came in.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const json::Value& w : writes_) out.push_back(w["key"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The shards of a row take their cases by the keys of their own clean
  // runs, so every clean run of the row must list the same keys: each is
  // compared with the first this test program kept (in the build folder,
  // for every test of a run and the runs after).
  void same_keys_as_before() const {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path all = self.parent_path() / "write-search-keys";
    const fs::path ours = all / std::to_string(fs::last_write_time(self).time_since_epoch().count());
    const fs::path kept = ours / s_.name;
    std::string mine;
    for (const std::string& key : keys()) mine += key + "\n";
    if (!fs::exists(kept, ec)) {
      // What earlier builds of this program kept is of no more use.
      for (auto it = fs::directory_iterator(all, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path() != ours) fs::remove_all(it->path(), ec);
      fs::create_directories(ours);
      const fs::path part = kept.string() + "." + std::to_string(::getpid()) + ".part";
      write_text(part, mine);
      fs::rename(part, kept, ec);  // another test's, alike, may stand there
      return;
    }
    const std::string before = read_text(kept);
    if (before == mine) return;
    std::vector<std::string> now = keys(), then;
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) then.push_back(line);
    std::vector<std::string> gone, come;
    std::set_difference(then.begin(), then.end(), now.begin(), now.end(), std::back_inserter(gone));
    std::set_difference(now.begin(), now.end(), then.begin(), then.end(), std::back_inserter(come));
    const auto some = [](const std::vector<std::string>& keys) {
      std::string out;
      for (std::size_t i = 0; i < keys.size() && i < 5; ++i) out += "\n    " + keys[i];
      return out;
    };
    ADD_FAILURE() << s_.name << ": the clean run wrote other writes than an earlier clean run (" << kept.string()
                  << "), so its shards may not take every case between them; only the earlier run wrote:"
                  << some(gone) << "\n  only this one:" << some(come);
  }

  // How VARNELLE_WRITE_CASE names the case: a full disk by its mode and
  // write, a crash also by its step.
  std::string replay(const WriteCase& c) const {
    return c.mode + ":" + std::to_string(c.write) + (c.mode == "crash" ? ":" + c.step : "");
  }

  // The moment just before write i of the clean run began.
  std::chrono::steady_clock::time_point crashed(std::size_t i) const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(writes_[i].value("at", std::int64_t{0})));
  }

  void crash(WriteCase& c) {
    const fs::path snap = base_ / "snap" / std::to_string(c.write);
    restore(snap);
    services_.rewind(crashed(c.write));
    const auto mark = marks();
    const json::Value report = child({{"act", "crash"}, {"step", c.step}});
    c.step = report.value("step", c.step);
    std::vector<Problem> problems = common(report);
    // Paid requests: one whose answer had reached the disk before the crash
    // is never asked again, unless a finished job is run again.
    if (c.step != "run-again") {
      const std::vector<std::string> files = contents(snap / "library");
      for (const PaidAsk& ask : asked_since(mark)) {
        const auto before = std::find_if(clean_asks_.begin(), clean_asks_.end(),
                                         [&](const PaidAsk& a) { return a.asked == ask.asked; });
        if (before != clean_asks_.end() && holds(files, before->answer))
          problems.push_back({"paid", "asked again though its answer was on disk: " + ask.asked.substr(0, 200)});
      }
    }
    // Posts: what the clean run had made before the crash stands at the
    // service, and nothing is made again, not even by Run again.
    std::vector<PaidAsk> made;
    for (const PaidAsk& post : clean_posts_)
      if (post.at < crashed(c.write)) made.push_back(post);
    made_once(std::move(made), posted_since(mark), problems);
    found_whole(report, problems);
    // Last: the cuts change the folders the checks above read.
    sweep_cuts(snap, "crash:" + std::to_string(c.write), report, problems);
    settle(c, problems);
  }

  // The clean run is the oracle of every case, so it keeps the rules itself:
  // its job ends with no problems, and it keeps every paid answer at once.
  std::vector<Problem> clean_faults() const {
    std::vector<Problem> problems = kept_at_once();
    if (job_ && clean_["ended"].value("problems", 0) != 0) {
      std::string log;
      for (const json::Value& line : clean_["ended"].value("log", json::Value::array())) log += "\n  " + line.value("text", "");
      problems.push_back({"problems", "the job ends with " + clean_["ended"]["problems"].dump() + " problems:" + log});
    }
    return problems;
  }

  // Every paid answer lands on disk, byte for byte, before the thread that
  // keeps it writes anything else: an answer held in memory meanwhile is
  // paid again by a crash. (A write another thread makes meanwhile may come
  // between; the keeper is the thread whose write lands the answer.)
  std::vector<Problem> kept_at_once() const {
    std::vector<Problem> problems;
    std::vector<std::string> landed(writes_.size());
    for (std::size_t i = 0; i < writes_.size(); ++i)
      if (const fs::path f = base_ / "landed" / std::to_string(i); fs::exists(f)) landed[i] = read_text(f);
    const auto at = [&](std::size_t i) { return writes_[i].value("at", std::int64_t{0}); };
    for (const PaidAsk& ask : clean_asks_) {
      if (ask.answer.empty()) continue;  // streamed: no bytes to look for
      const std::int64_t answered =
          std::chrono::duration_cast<std::chrono::nanoseconds>(ask.at.time_since_epoch()).count();
      const auto k = std::find_if(landed.begin(), landed.end(),
                                  [&](const std::string& bytes) { return bytes.find(ask.answer) != std::string::npos; });
      if (k == landed.end()) {
        problems.push_back({"unkept", "a paid answer never reached the disk while the run went on: " +
                                          ask.asked.substr(0, 200)});
        continue;
      }
      const auto kept = static_cast<std::size_t>(k - landed.begin());
      if (at(kept) < answered) continue;  // the same bytes were on disk already
      for (std::size_t j = 0; j < kept; ++j)
        if (at(j) > answered && writes_[j]["thread"] == writes_[kept]["thread"]) {
          problems.push_back({"unkept", "a paid answer was written to disk only after " +
                                            writes_[j]["file"].get<std::string>() + ": " + ask.asked.substr(0, 200)});
          break;
        }
    }
    return problems;
  }

  // What the editor showed when the new studio opened is the film before the
  // action or after it.
  void found_whole(const json::Value& report, std::vector<Problem>& problems) const {
    if (s_.view && report.contains("view_found") && report["view_found"] != clean_["view_before"] &&
        report["view_found"] != clean_["view_after"])
      problems.push_back({"view", "when the studio opened, the film showed neither what it was before nor after: " +
                                      report["view_found"].dump().substr(0, 600)});
  }

  void full(WriteCase& c) {
    restore(base_ / "pristine");
    services_.rewind(clean_start_);
    const auto mark = marks();
    const bool keep = c.mode == "full-a";
    json::Value report = child({{"act", "full"}, {"write", c.write}, {"keep", keep}});
    std::vector<Problem> problems;
    // Writers on two threads may take their turns in another order: the case
    // is named by the file that met the full disk.
    if (!report.contains("full_at"))
      problems.push_back({"search", "this run never came to write " + std::to_string(c.write)});
    else if (report["full_at"] != writes_[c.write]["first"])
      c.file = report["full_at"];
    std::vector<std::string> on_disk;
    std::optional<std::pair<fs::path, json::Value>> restarted;  // the folders before the restart, and its report
    if (!keep) {
      on_disk = contents(world_.library);
      // An answer the disk refused is held in memory only: the failure says
      // so, as the studio must not be closed before it is written.
      const bool told = std::any_of(report["failures"].begin(), report["failures"].end(), [](const json::Value& f) {
        return f["text"].get<std::string>().find("held") != std::string::npos;
      });
      for (const PaidAsk& ask : asked_since(mark))
        if (!told && !holds(on_disk, ask.answer))
          problems.push_back({"untold-held", "an answer is held in memory only, and no failure says so: " +
                                                 ask.asked.substr(0, 200)});
      const fs::path before = keep_folders("before-restart");
      json::Value again = child({{"act", "restart"},
                                 {"save_failed", report.value("save_failed", false)},
                                 {"start_refused", report.value("start_refused", false)}});
      found_whole(again, problems);
      restarted = {before, again};
      for (const json::Value& f : report["failures"]) again["failures"].push_back(f);
      // The answer the user has is the last one given.
      if (!again.contains("answer") && report.contains("answer")) again["answer"] = report["answer"];
      report = std::move(again);
    }
    c.step = report.value("step", "");
    for (Problem& p : common(report)) problems.push_back(std::move(p));
    // Paid requests: each is asked once in a case, whatever the disk did.
    std::set<std::string> asked;
    for (const PaidAsk& ask : asked_since(mark)) {
      if (asked.insert(ask.asked).second) continue;
      // An answer that was only held in memory goes with a closed studio.
      const bool held = !keep && !holds(on_disk, ask.answer);
      problems.push_back({held ? "paid-held" : "paid", "asked twice: " + ask.asked.substr(0, 200)});
    }
    made_once({}, posted_since(mark), problems);
    // Last: the cuts change the folders the checks above read.
    if (restarted) sweep_cuts(restarted->first, replay(c), restarted->second, problems);
    settle(c, problems);
  }

  // The disk fills while call k that the quit waits for is under way, and
  // the user closes the studio then. The answer lands during the quit's own
  // waits, on a disk that refuses it: the close names it and keeps the
  // window once. Then (a) with room made, the close again writes it, and
  // the next start pays and posts nothing more; or (b) the studio ends
  // without room. A billed answer is lost then, and the next start fails
  // its job with words that say so, never a plain Resume: Try again asks it
  // once more, as the words say. What a site made is found again on the
  // site by the next start, and nothing is posted twice.
  void closed(WriteCase& c) {
    restore(base_ / "pristine");
    services_.rewind(clean_start_);
    const fs::path gate = base_ / ("gate-" + std::to_string(children_));
    fs::create_directories(gate);
    const bool room = c.mode == "full-close-a";
    const bool billed = lasting_[c.write];
    const auto mark = marks();
    services_.hold_lasting(c.write, gate);
    json::Value report = child({{"act", "close"}, {"gate", gate.string()}, {"room", room}});
    services_.hold_lasting(std::nullopt);
    std::vector<Problem> problems;
    const json::Value close = report.value("close", json::Value::object());
    if (!close.contains("held_after_waits")) {
      problems.push_back({"search", "this run never came to call " + std::to_string(c.write)});
    } else if (close["held_after_waits"].empty()) {
      problems.push_back({"close", "the close named nothing held after the quit's waits, though the call's answer "
                                   "landed during them on a full disk: it went with the studio without a word"});
    } else if (room && !close.value("held_at_close_again", json::Value::array()).empty()) {
      problems.push_back({"close", "with room made, the close again still holds " +
                                       close["held_at_close_again"].dump().substr(0, 300)});
    }
    const bool lost = billed && !room;
    restarted(c, report, mark, lost ? 1 : 0,
              "the answer lost at the close is not told on its job at the next start, which stands ",
              std::string("the next start tells as lost an answer that ") +
                  (room ? "the close wrote once there was room: " : "the site holds: "),
              problems);
    settle(c, problems);
  }

  // The next start after case `c`, whose first studio reported `report`,
  // where `lost` billed answers went with that studio: its job then tells
  // the loss (else `untold`, with how it stands, is a problem), and never
  // where nothing was lost (`told_wrongly`, with its error). Each paid
  // request is asked once since `mark`, but the lost ones, told so, which
  // Try again asks once more; nothing is posted twice; and the start's sweep
  // is cut at each of its writes. With `first_asks`, what the first studio
  // asked: work that no job follows (a press) is pressed again and tells the
  // loss in its answer, and none of them is billed again before a loss was
  // told.
  void restarted(WriteCase& c, const json::Value& report, const Marks& mark, std::size_t lost,
                 const std::string& untold, const std::string& told_wrongly, std::vector<Problem>& problems,
                 const std::set<std::string>& first_asks = {}) {
    const fs::path before = keep_folders("before-restart");
    const Marks opening = marks();
    json::Value again =
        child({{"act", "restart"}, {"save_failed", !first_asks.empty()}, {"start_refused", false}});
    const json::Value opened = again;
    const json::Value found = again.value("found_job", json::Value::object());
    const auto text = [&](const char* key) {
      return found.contains(key) && found[key].is_string() ? found[key].get<std::string>() : "";
    };
    // Told by the start, or (where the sweep cannot read the note) by the
    // next step's run, which then asked nothing; for a press, by its answer.
    const json::Value step = again.value("step_ended", json::Value::object());
    const bool told_at_start = text("state") == "failed" && paid::tells_a_loss(text("error"));
    std::optional<std::int64_t> told_at;  // the first telling in this studio
    if (told_at_start) told_at = 0;
    for (const json::Value& f : again["failures"])
      if (!told_at && paid::tells_a_loss(f.value("text", ""))) told_at = f.value("at", std::int64_t{0});
    const bool told_lost = told_at_start ||
                           (!s_.told_at_start && step.value("state", "") == "failed" &&
                            paid::tells_a_loss(step.value("error", ""))) ||
                           (!job_ && !s_.state && told_at);
    if (lost > 0 && !told_lost) problems.push_back({"lost-untold", untold + text("state") + " " + text("error")});
    if (lost == 0 && told_lost) problems.push_back({"lost", told_wrongly + text("error")});
    const auto ns = [](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    };
    if (told_lost)
      for (const PaidAsk& ask : asked_since(opening))
        if (first_asks.count(ask.asked) && ns(ask.at) < told_at.value_or(0))
          problems.push_back({"billed-untold", "billed again before the loss of its answer was told: " +
                                                   ask.asked.substr(0, 200)});
    for (const json::Value& f : report["failures"]) again["failures"].push_back(f);
    c.step = again.value("step", "");
    for (Problem& p : common(again)) problems.push_back(std::move(p));
    asked_once(mark, told_lost ? lost : 0, problems);
    made_once({}, posted_since(mark), problems);
    // Last: the cuts change the folders the checks above read.
    sweep_cuts(before, replay(c), opened, problems);
  }

  // The writes of the clean run that land the answer of a billed request
  // (every call the door runs is one a fake service counts as paid), which
  // its note as asked names until it is kept: each answer's first landing,
  // with what the requests it answers asked.
  std::map<std::size_t, std::set<std::string>> landings() const {
    std::map<std::size_t, std::set<std::string>> out;
    for (const PaidAsk& ask : clean_asks_) {
      if (ask.answer.empty()) continue;
      for (std::size_t i = 0; i < writes_.size(); ++i) {
        const fs::path f = base_ / "landed" / std::to_string(i);
        if (fs::exists(f) && read_text(f).find(ask.answer) != std::string::npos) {
          out[i].insert(ask.asked);
          break;
        }
      }
    }
    return out;
  }

  // landings() of a billed call that the quit waits for; none for a row
  // without such calls.
  std::vector<std::size_t> billed_keeps() const {
    if (std::find(lasting_.begin(), lasting_.end(), true) == lasting_.end()) return {};
    std::vector<std::size_t> out;
    for (const auto& [i, asked] : landings()) out.push_back(i);
    return out;
  }

  // The disk refuses the file of a billed answer as it arrives (a file
  // bigger than the room left), and takes the job's record: the job fails
  // saying the answer is held until a resume saves it. The user quits all
  // the same, with no more room, so the answer goes with the studio (a kill
  // does the same). The next start, with room made, tells on its job that
  // the answer is lost, never a promise that it is not paid for again, and
  // Try again asks it once more, as those words say.
  void quit_holding(WriteCase& c) {
    restore(base_ / "pristine");
    services_.rewind(clean_start_);
    const auto mark = marks();
    const json::Value report = child({{"act", "full"}, {"write", c.write}, {"keep", false}, {"one", true}});
    std::vector<Problem> problems;
    if (!report.contains("full_at")) problems.push_back({"search", "this run never came to write " + std::to_string(c.write)});
    const bool held = std::any_of(report["failures"].begin(), report["failures"].end(), [](const json::Value& f) {
      return f["text"].get<std::string>().find("held") != std::string::npos;
    });
    if (!held)
      problems.push_back({"untold-held", "the disk refused a billed answer, and no failure says it is held: " +
                                             report["failures"].dump().substr(0, 300)});
    restarted(c, report, mark, held ? 1 : 0,
              "the answer held when the studio quit is lost, and its job does not say so at the next start, which "
              "finds it ",
              "the next start tells as lost an answer the disk never refused: ", problems);
    settle(c, problems);
  }

  // The disk refuses the file of a billed answer as it arrives (a file
  // bigger than the room left), so it is held in memory, and the studio is
  // killed just before its next write, or once the action ends: what it
  // held goes (another answer that was landing then goes too), and so does
  // any keeper's promise that asking again pays nothing. The next studio,
  // with room made, takes the next step: it tells the loss (at its start, in
  // its job, or in the press's answer) before it bills any of those
  // requests again, and Try again bills each lost one once more, as those
  // words say. An answer that reached the disk is no loss, and is never
  // told as one.
  void kill_holding(WriteCase& c, const std::map<std::size_t, std::set<std::string>>& kept) {
    restore(base_ / "pristine");
    services_.rewind(clean_start_);
    const auto mark = marks();
    const json::Value report =
        child({{"act", "full"}, {"write", c.write}, {"keep", false}, {"one", true}, {"kill", true}});
    std::vector<Problem> problems;
    if (!report.contains("full_at"))
      problems.push_back({"search", "this run never came to write " + std::to_string(c.write)});
    else if (!report.contains("killed_at"))
      problems.push_back({"search", "the studio was never killed: " + report.value("process", std::string())});
    else if (report["full_at"] != writes_[c.write]["first"])
      c.file = report["full_at"];  // writers on two threads took their turns in another order
    // What went with the studio: each answer it was billed for that is not
    // on disk, but one the clean run itself let go once it was used (an
    // interaction's first answer, once its finished one was kept) before
    // the refused write.
    std::map<std::string, std::size_t> landing;
    for (const auto& [i, asked] : kept)
      for (const std::string& a : asked) landing[a] = i;
    const std::vector<std::string> on_disk = contents(world_.library);
    std::set<std::string> first_asks;
    std::size_t gone = 0;
    for (const PaidAsk& ask : asked_since(mark)) {
      if (!first_asks.insert(ask.asked).second || ask.answer.empty() || holds(on_disk, ask.answer)) continue;
      const auto at = landing.find(ask.asked);
      if (kept_at_end_.count(ask.asked) || (at != landing.end() && at->second >= c.write)) ++gone;
    }
    restarted(c, report, mark, gone,
              "an answer held when the studio was killed is lost, and the next studio does not tell it before it "
              "asks again; it finds ",
              "the next studio tells as lost an answer that reached the disk: ", problems, first_asks);
    settle(c, problems);
  }

  // The service does the work of billed call k, and its answer then fails
  // as `fate` does it: whether it was billed is unknown. The job must not
  // finish over it: the run says at once, in its saved record, that the
  // answer was paid for and is lost, and the call's note goes once that is
  // told. Then (b) a new studio leaves it told; or (a) the same studio takes
  // the next step. Try again asks the call once more, which is all that is
  // asked again.
  void lost_answer(WriteCase& c, Fate fate) {
    restore(base_ / "pristine");
    services_.rewind(clean_start_);
    const auto mark = marks();
    const bool keep = c.mode.ends_with("-a");
    services_.hold_lasting(std::nullopt);  // counts the calls from here
    services_.fail_lasting(std::pair{c.write, fate});
    json::Value order = {{"act", "lost"}, {"keep", keep}};
    if (fate == Fate::Stall) order["stall_ms"] = 300;  // the billed call's limit, made short
    json::Value report = child(std::move(order));
    services_.fail_lasting(std::nullopt);
    std::vector<Problem> problems;
    const json::Value first = report.value("first_ended", json::Value());
    if (!first.is_object())
      problems.push_back({"search", "this run never came to call " + std::to_string(c.write)});
    else if (first.value("state", "") == "done")
      problems.push_back({"finished", "the job finished though the answer of its billed call never came"});
    else if (const std::string error = first.contains("error") && first["error"].is_string() ? first["error"].get<std::string>() : "";
             first.value("state", "") != "failed" || !paid::tells_a_loss(error))
      problems.push_back({"lost-untold", "the run that lost the answer of its billed call does not say at once that "
                                         "it was paid for and is lost: " +
                                             first.value("state", "") + " " + error});
    if (!report.value("notes", json::Value::array()).empty())
      problems.push_back({"note", "the billed call whose loss its job's record tells leaves its note, so it would be "
                                  "told again: " + report["notes"].dump()});
    if (!keep) {
      restarted(c, report, mark, 1, "the answer that never came is not told lost at the next start, which finds ",
                "", problems);
      settle(c, problems);
      return;
    }
    c.step = report.value("step", "");
    for (Problem& p : common(report)) problems.push_back(std::move(p));
    asked_once(mark, 1, problems);
    made_once({}, posted_since(mark), problems);
    settle(c, problems);
  }

  // Each paid request since `mark` is asked once, but `repeats` of them, once more.
  void asked_once(const Marks& mark, std::size_t repeats, std::vector<Problem>& problems) const {
    std::set<std::string> asked;
    for (const PaidAsk& ask : asked_since(mark)) {
      if (asked.insert(ask.asked).second) continue;
      if (repeats > 0)
        --repeats;
      else
        problems.push_back({"paid", "asked twice: " + ask.asked.substr(0, 200)});
    }
  }

  // The folders as they stand, kept in "<name>" beside the search's others
  // (in place of what was kept there before).
  fs::path keep_folders(const std::string& name) {
    const fs::path to = base_ / name;
    fs::remove_all(to);
    copy_tree(world_.library, to / "library");
    copy_tree(world_.config, to / "config");
    return to;
  }

  // The start-up sweep of a case's new studio, which `opened` reports, cut
  // at each of its writes (a saved record, a note forgotten, a full dub's
  // state): from the folders in `before`, a kill just before the write, or
  // a full disk at it, then the next start and the one after. Each must
  // leave the library telling what one clean sweep left it telling, and a
  // kill never leaves a note of a paid answer gone while its job's record
  // does not tell the answer lost. The sweeps of one shape (the same writes
  // over jobs in the same states) are cut once in a test; a replay cuts
  // every one, and the deep search each `state` the folders stood in (the
  // case that left them, as its replay names it, but for its step).
  void sweep_cuts(const fs::path& before, const std::string& state, const json::Value& opened,
                  std::vector<Problem>& problems) {
    if (!opened.contains("sweep")) return;  // the studio never opened
    const json::Value& clean = opened["sweep"];
    const json::Value& writes = clean["writes"];
    if (writes.empty()) return;
    // The shape: each write, and the state its job stood in when it is a job's record.
    std::string shape;
    for (const json::Value& w : writes) {
      shape += w["how"].get<std::string>() + " " + w["key"].get<std::string>();
      const fs::path file = w["file"].get<std::string>();
      if (file.parent_path().filename() == "jobs" && clean["states"].contains(file.stem().string()))
        shape += " " + clean["states"][file.stem().string()].get<std::string>();
      shape += "\n";
    }
    if (!replay_filter() && !sweep_shapes_.insert(deep() ? state : shape).second) return;
    const auto notes = [](const fs::path& library) {
      std::set<std::string> out;
      const json::Value files = told(library);
      for (const auto& [file, _] : files.items())
        if (file.ends_with(".asked")) out.insert(file);
      return out;
    };
    const std::set<std::string> noted = notes(before / "library");
    for (std::size_t j = 0; j < writes.size(); ++j)
      for (const char* mode : {"crash", "full"}) {
        restore(before);
        ++sweep_cuts_;
        const std::string at = std::string(mode == std::string("crash") ? "a kill just before" : "a full disk at") +
                               " its write " + std::to_string(j) + " (" + writes[j]["file"].get<std::string>() + ")";
        const json::Value cut = child({{"act", "sweep-cut"}, {"cut", {{"write", j}, {"mode", mode}}}});
        if (!cut.contains("cut_at")) {
          problems.push_back({"search", "a start's sweep cut by " + at + " never came to it: " + cut.dump().substr(0, 300)});
          continue;
        }
        if (mode == std::string("crash")) {
          const std::set<std::string> left = notes(world_.library);
          for (const std::string& note : noted) {
            if (left.count(note)) continue;
            // "<film>/.work/paid/<id>/<name>.asked": the record of <id> tells the loss.
            const fs::path path = note;
            const fs::path record = world_.library / path.parent_path().parent_path().parent_path() / "jobs" /
                                    (path.parent_path().filename().string() + ".json");
            std::string tells;
            try {
              const jobs::Job job = jobs::Job::load(record);
              tells = std::string(jobs::state_name(job.state)) + ": " + job.error.value_or("");
            } catch (const Error& e) {
              tells = "(unreadable: " + e.text() + ")";
            }
            if (!tells.starts_with("failed: ") || !paid::tells_a_loss(tells))
              problems.push_back({"sweep-untold", "a start's sweep cut by " + at + " left the note " + note +
                                                      " forgotten while its job's record tells " + tells});
          }
        }
        // After a full disk the same process starts again: a sweep holds
        // nothing in memory that a new process would not have.
        const json::Value next = mode == std::string("crash") ? child({{"act", "sweep-next"}}) : cut;
        for (const char* start : {"next", "after"}) {
          const json::Value now = next.contains(start) ? next[start]["told"] : json::Value();
          if (now == clean["told"]) continue;
          // A job's record by what it tells: its state and error.
          const auto shown = [](const json::Value& value) -> std::string {
            if (!value.is_string()) return "(none)";
            const json::Value record = json::parse_or_null(value.get<std::string>());
            if (!record.is_object() || !record.contains("state")) return value.dump();
            std::string log;
            for (const json::Value& line : record.value("log", json::Value::array())) log += " | " + line.value("text", "");
            return record["state"].dump() + " " + record.value("error", json::Value()).dump() + ", log" + log;
          };
          std::string differs;
          for (const auto& [file, was] : clean["told"].items())
            if (!now.contains(file) || now[file] != was)
              differs += "\n    " + file + ": " + shown(now.contains(file) ? now[file] : json::Value()) +
                         "\n      where one clean sweep left " + shown(was);
          if (now.is_object())
            for (const auto& [file, is] : now.items())
              if (!clean["told"].contains(file)) differs += "\n    " + file + ": " + shown(is) + " where one clean sweep left none";
          problems.push_back({"sweep", "a start's sweep cut by " + at + ", then the " +
                                           (start == std::string("next") ? "next start" : "one after it") +
                                           ", leave the library telling otherwise than one clean sweep:" +
                                           (differs.empty() ? " " + next.dump().substr(0, 300) : differs.substr(0, 2000))});
        }
      }
  }

  // The checks every case makes after its last step.
  std::vector<Problem> common(const json::Value& report) {
    std::vector<Problem> problems;
    if (report.contains("process")) problems.push_back({"process", report["process"]});
    if (report.contains("threw")) problems.push_back({"threw", report["threw"]});
    if (report.contains("stuck")) problems.push_back({"stuck", "the job never ended"});
    for (const json::Value& f : report["failures"])
      if (!tells_next_step(f["text"])) problems.push_back({"untold", f["from"].get<std::string>() + ": " + f["text"].get<std::string>()});
    if (job_) {
      std::string state = report.contains("ended") ? report["ended"].value("state", "") : "";
      if (state.empty()) {
        try {
          state = jobs::state_name(jobs::Job::load(jobs::Job::path(jobs_, *job_)).state);
        } catch (const Error& e) {
          state = "missing: " + e.text();
        }
      }
      if (state != "done")
        problems.push_back({"unfinished", "the job ends " + state + ": " +
                                              (report.contains("ended") ? report["ended"].value("error", "") : std::string())});
      else if (report.contains("ended") && report["ended"]["settings"] != clean_["ended"]["settings"])
        problems.push_back({"record", "the job's record is another request's: " + report["ended"]["settings"].dump()});
      else if (report.contains("ended") && report["ended"]["problems"] != clean_["ended"]["problems"] &&
               !report.contains("edit"))
        problems.push_back({"problems", "the job counts " + report["ended"]["problems"].dump() + " problems, the clean run " +
                                            clean_["ended"]["problems"].dump()});
      else if (report.contains("ended") && report["ended"].value("output", json::Value()) != clean_["ended"]["output"])
        problems.push_back({"output", "the job's output is " + report["ended"].value("output", json::Value()).dump() +
                                          ", the clean run's " + clean_["ended"]["output"].dump()});
    }
    if (!job_ && s_.state)
      if (const std::string state = s_.state(world_.film); state != "done")
        problems.push_back({"unfinished", "the work ends " + state +
                                              (report["failures"].empty() ? std::string()
                                                                          : ": " + report["failures"].back()["text"].get<std::string>())});
    // With no call under way, a note of a billed call that stands would
    // make a next start tell a paid answer lost.
    for (const auto& [id, shelf] : jobs::Job::shelves(world_.film))
      for (const paid::Shelf::Lost& l : shelf.lost())
        problems.push_back({"note", "the case ends with a note of " + l.what + " standing on " + id +
                                        "'s shelf, which a next start would tell lost"});
    compare_products(report, problems);
    for (Problem& p : finished_outputs())
      if (!finished_clean_.count(p.text)) problems.push_back(std::move(p));
    if (clean_.contains("answer") && report.value("answer", json::Value()) != clean_["answer"])
      problems.push_back({"answer", "answered " + report.value("answer", json::Value()).dump().substr(0, 300) +
                                        ", the clean run " + clean_["answer"].dump().substr(0, 300)});
    if (s_.view && !job_ && report.contains("view_after") && report["view_after"] != clean_["view_after"])
      problems.push_back({"view", "the film shows " + report["view_after"].dump().substr(0, 400) + ", the clean run " +
                                      clean_["view_after"].dump().substr(0, 400)});
    return problems;
  }

  void compare_products(const json::Value& report, std::vector<Problem>& problems) {
    const std::map<std::string, std::string> now = products();
    if (report.contains("edit")) {
      edit_kept(report, problems);
      same_as_edited(report, now, problems);
      return;
    }
    for (const auto& [name, bytes] : products_) {
      const auto it = now.find(name);
      if (it == now.end() || it->second != bytes)
        problems.push_back({"products", name + " differs from the clean run's: " +
                                            (it == now.end() ? std::string("(missing)") : it->second.substr(0, 300))});
    }
  }

  // The edit is kept on its cue, and every other cue of its file is the clean run's.
  void edit_kept(const json::Value& report, std::vector<Problem>& problems) const {
    const fs::path file = report["edit"]["file"].get<std::string>();
    const auto n = report["edit"]["n"].get<std::uint32_t>();
    const std::string name = file.lexically_relative(world_.film).string();
    const std::vector<srt::Cue> mine = srt::parse(read_text(file));
    const std::vector<srt::Cue> theirs = srt::parse(products_.count(name) ? products_.at(name) : "");
    const auto edited = std::find_if(mine.begin(), mine.end(), [&](const srt::Cue& cue) { return cue.n == n; });
    if (edited == mine.end() || edited->text != report["edit"]["text"])
      problems.push_back({"edit", "the edit of cue " + std::to_string(n) + " of " + name + " is lost: it reads " +
                                      (edited == mine.end() ? std::string("(no cue)") : edited->text)});
    std::vector<srt::Cue> a = mine, b = theirs;
    std::erase_if(a, [&](const srt::Cue& cue) { return cue.n == n; });
    std::erase_if(b, [&](const srt::Cue& cue) { return cue.n == n; });
    if (a != b) problems.push_back({"products", name + " differs from the clean run's beside the edited cue"});
  }

  // Every product after an edit, not only the edited file: each is there,
  // and each is what every other case with the same edit made of it, at
  // whichever write the edit came (the first such case sets what they make).
  void same_as_edited(const json::Value& report, const std::map<std::string, std::string>& now,
                      std::vector<Problem>& problems) {
    std::vector<Problem> found;
    for (const auto& [name, bytes] : products_)
      if (const auto it = now.find(name);
          bytes != "(missing)" && (it == now.end() || it->second == "(missing)" || it->second == "(unreadable)"))
        found.push_back({"products", name + " is missing after an edit"});
    std::map<std::string, std::string> made_now;
    for (const auto& [name, bytes] : now) made_now[name] = steady(bytes, s_.edit_varying);
    const auto [made, first] = edited_.try_emplace(report["edit"].dump(), made_now);
    if (!first)
      for (const auto& [name, bytes] : made->second) {
        const auto it = made_now.find(name);
        if (it == made_now.end() || it->second != bytes)
          found.push_back({"products", name + " differs from another case's with the same edit: " +
                                           (it == made_now.end() ? std::string("(missing)") : where_differ(it->second, bytes))});
      }
    // A first case that failed sets nothing for the next.
    if (first && (!found.empty() || !problems.empty())) edited_.erase(made);
    for (Problem& p : found) problems.push_back(std::move(p));
  }

  // Every job of the film that stands "Finished" over an output that is
  // missing or made from inputs that changed since. A case shows none but
  // those the clean run shows too: a save that edits a finished job's input
  // leaves its output out of date, as the user asked.
  std::vector<Problem> finished_outputs() const {
    std::vector<Problem> problems;
    std::vector<manifest::FileInfo> rows;
    try {
      rows = manifest::film_files(manifest::Film::open(world_.film));
    } catch (const Error&) {
      // A film without a manifest has no records to be stale.
    }
    std::vector<jobs::Job> listed = jobs::list(world_.film);
    if (job_ && jobs_ != world_.film)
      for (jobs::Job& job : jobs::list(jobs_)) listed.push_back(std::move(job));
    for (const jobs::Job& job : listed) {
      if (job.state != jobs::JobState::Done || !job.output) continue;
      // An address on a site (a publish job's series) is no file here.
      if (const std::string out = job.output->string(); out.starts_with("http://") || out.starts_with("https://"))
        continue;
      std::error_code ec;
      if (!fs::exists(*job.output, ec)) {
        problems.push_back({"finished", job.id + " is finished, but " + job.output->string() + " is missing"});
        continue;
      }
      for (const manifest::FileInfo& row : rows)
        if (row.name == job.output->filename().string() && !row.stale_inputs.empty())
          problems.push_back({"finished", job.id + " is finished, but " + row.name + " is out of date"});
    }
    return problems;
  }

  void settle(const WriteCase& c, const std::vector<Problem>& problems) {
    for (const Problem& p : problems) {
      ADD_FAILURE() << s_.name << ", " << c.mode << " at "
                    << (c.mode.starts_with("full-close") || c.mode.starts_with("lost-") ? "lasting call " : "write ")
                    << c.write << " (" << c.file << ")"
                    << (c.step.empty() ? "" : ", then " + c.step) << ": [" << p.kind << "] " << p.text
                    << "\n  replay: VARNELLE_WRITE_CASE=" << replay(c) << " "
                    << fs::read_symlink("/proc/self/exe").string() << " --gtest_filter="
                    << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() << "."
                    << ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
  }

  void summary(const std::map<Mode, std::size_t>& cases, std::size_t closes, std::size_t quits,
               std::size_t losses, std::size_t kills) const {
    std::ostringstream out;
    std::string all;
    for (const std::string& key : keys()) all += key + "\n";
    out << "[write search] " << s_.name << " shard " << shard_->index + 1 << " of " << shard_->count << ": "
        << writes_.size() << " write points (" << digest::sha256_hex(all).substr(0, 12) << ");";
    for (Mode mode : {Mode::Crash, Mode::Full, Mode::FullRestart})
      out << " " << mode_name(mode) << " " << (cases.count(mode) ? cases.at(mode) : 0);
    if (!lasting_.empty()) out << " full-close " << closes << " full-quit " << quits << " lost " << losses;
    if (!clean_asks_.empty()) out << " full-kill " << kills;
    out << " cases, and " << sweep_cuts_ << " cuts of a start's sweep\n";
    std::cout << out.str();
  }

  const Scenario& s_;
  std::optional<Shard> shard_;
  Services services_;
  World world_;
  fs::path base_;
  int children_ = 0;
  json::Value clean_;
  std::vector<PaidAsk> clean_asks_;
  std::vector<PaidAsk> clean_posts_;
  std::chrono::steady_clock::time_point clean_start_;
  std::optional<std::string> job_;
  fs::path jobs_;  // the folder the job lies in
  std::map<std::string, std::string> products_;
  std::set<std::string> finished_clean_;  // what finished_outputs() finds after the clean run
  json::Value writes_;
  std::vector<bool> lasting_;  // the calls of the clean run the quit waits for: whether each was billed
  std::set<std::string> kept_at_end_;  // the paid requests whose answers stand on disk after the clean run
  std::map<std::string, std::map<std::string, std::string>> edited_;  // an edit, to the products its first case made
  std::set<std::string> sweep_shapes_;  // the shapes (or, deep, the states) of the start-up sweeps cut so far
  std::size_t sweep_cuts_ = 0;
};

}  // namespace

bool Shard::crashes_at(const std::string& key) const { return crash_shard(key, count) == index; }

void search(const Scenario& scenario, Shard shard) {
  if (scenario.deep_only && !deep() && !replay_filter())
    GTEST_SKIP() << scenario.name << " is searched by make test-writes-deep: its writes are another row's";
  Searcher(scenario, shard).run();
}

void clean_pass(const Scenario& scenario) { Searcher(scenario, std::nullopt).run(); }

}  // namespace varnelle::testing::writes
