/*
 * Keeps a film's full dub in chain.json: the record's conversion to and from JSON, the file's
 * saving and deletion, and the repair of a state left at running. save() and load() go through
 * to_json and read_record, so the tags and step names written have to be ones the readers accept.
 * save_standing() and discard() share one mutex, which orders a task's save and the user's stop
 * within this process. Between processes the lock file from take_hold() decides, and
 * mark_interrupted() changes a record only while holding it.
 */
#include "core/chain/chain.hpp"

#include <cmath>
#include <mutex>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "core/jobs/hold.hpp"
#include "core/translate/plan.hpp"

namespace varnelle::chain {
namespace fs = std::filesystem;

namespace {

// Indexed by the integer value of Step, so the order has to follow the enum: Step::Voice is 2 and
// gives "voice". step_named goes the other way, from index to Step, and its loop bound of 4 has to
// grow with this list.
constexpr const char* kStepNames[] = {"transcribe", "translate", "voice", "combine"};

std::optional<Step> step_named(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (name == kStepNames[i]) return static_cast<Step>(i);
  return std::nullopt;
}

std::string unknown_step(const std::string& name) {
  return "unknown variant `" + name + "`, expected one of `transcribe`, `translate`, `voice`, `combine`";
}

// Nothing is returned after fail, so this relies on fail leaving by an exception.
Step read_step(const json::Reader& r) {
  const std::string name = r.as<std::string>();
  if (auto step = step_named(name)) return *step;
  r.fail(unknown_step(name));
}

// The tag decides which other fields are required: "paused" needs a step, "confirm_cost" a step
// and a cost object, while "check_speakers" and "done" need nothing more. So
// {"state":"paused","step":"voice"} becomes Paused{Step::Voice}.
State read_state(const json::Reader& r) {
  r.expect_object("internally tagged enum State");
  const std::string tag = r.get<std::string>("state");
  if (tag == "running") return Running{read_step(r.field("step"))};
  if (tag == "paused") return Paused{read_step(r.field("step"))};
  if (tag == "check_speakers") return CheckSpeakers{};
  if (tag == "confirm_cost") {
    const Step step = read_step(r.field("step"));
    const json::Reader c = r.field("cost");
    c.expect_object("struct Cost");
    return ConfirmCost{step, Cost{c.get<double>("usd"), c.get<std::string>("sends"), c.get<std::string>("basis")}};
  }
  if (tag == "failed") return Failed{read_step(r.field("step")), r.get<std::string>("error")};
  if (tag == "done") return Done{};
  r.field("state").fail("unknown variant `" + tag + "`");
}

// The counterpart of read_state. Every alternative of State needs a branch here, since a type that
// matches none would reach the end of the lambda without a value, and each tag needs its match in
// read_state or the saved file would no longer load.
json::Ordered state_json(const State& state) {
  return std::visit(
      [](const auto& s) -> json::Ordered {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Running>) return {{"state", "running"}, {"step", step_name(s.step)}};
        if constexpr (std::is_same_v<S, Paused>) return {{"state", "paused"}, {"step", step_name(s.step)}};
        if constexpr (std::is_same_v<S, CheckSpeakers>) return {{"state", "check_speakers"}};
        if constexpr (std::is_same_v<S, ConfirmCost>)
          return {{"state", "confirm_cost"},
                  {"step", step_name(s.step)},
                  {"cost", {{"usd", s.cost.usd}, {"sends", s.cost.sends}, {"basis", s.cost.basis}}}};
        if constexpr (std::is_same_v<S, Failed>)
          return {{"state", "failed"}, {"step", step_name(s.step)}, {"error", s.error}};
        if constexpr (std::is_same_v<S, Done>) return {{"state", "done"}};
      },
      state);
}

// Held by a stop's deletion and by a full-dub task's checked save, for every
// film: both are one small file operation.
std::mutex g_stop_mutex;

// Dollars sit in two places, the accepted amounts and the cost waiting for confirmation, and both
// are checked. An infinite amount in either one makes save() throw before it touches the file.
bool finite(const Chain& chain) {
  for (const auto& [step, usd] : chain.confirmed_usd)
    if (!std::isfinite(usd)) return false;
  const auto* confirm = std::get_if<ConfirmCost>(&chain.state);
  return !confirm || std::isfinite(confirm->cost.usd);
}

}  // namespace

fs::path file_of(const fs::path& film_dir) { return film_dir / ".work" / "chain.json"; }

const char* step_name(Step s) { return kStepNames[static_cast<int>(s)]; }

void read_record(const json::Reader& r, Step& step) { step = read_step(r); }

// The map's Step keys become text, so an accepted 1.5 for Step::Voice is written as
// "confirmed_usd": {"voice": 1.5}. The map starts as an explicit object so that having no amounts
// is still written as an object, which read_record expects.
void to_json(json::Ordered& j, const Chain& c) {
  json::Ordered usd = json::Ordered::object();
  for (const auto& [step, amount] : c.confirmed_usd) usd[step_name(step)] = amount;
  j = json::Ordered{{"state", state_json(c.state)},
                    {"speakers_checked", c.speakers_checked},
                    {"confirmed_usd", std::move(usd)},
                    {"updated_at", c.updated_at}};
}

void read_record(const json::Reader& r, Chain& out) {
  r.expect_object("struct Chain");
  out.state = read_state(r.field("state"));
  out.speakers_checked = r.get<bool>("speakers_checked");
  // Emptied first because the field may be absent, and amounts already in `out` would otherwise
  // survive the read.
  out.confirmed_usd.clear();
  if (auto usd = r.optional_field("confirmed_usd")) {
    usd->expect_object("a map");
    for (const auto& [key, _] : usd->value().items()) {
      const auto step = step_named(key);
      // One unknown step name refuses the whole record, not just its entry, so load() then answers
      // none.
      if (!step) usd->entry(key).fail(unknown_step(key));
      out.confirmed_usd[*step] = usd->entry(key).as<double>();
    }
  }
  out.updated_at = r.get<std::uint64_t>("updated_at");
}

std::optional<Chain> load(const fs::path& film_dir) {
  try {
    return json::read<Chain>(read_bytes(file_of(film_dir)));
  } catch (const Error&) {
    return std::nullopt;
  }
}

void save(const fs::path& film_dir, Chain& chain) {
  // Checked before the stamp, so a refused chain keeps its old updated_at as well as its old file.
  // A write that fails later leaves the new time in the caller's chain.
  if (!finite(chain)) throw Error::message("An amount of dollars that is not a finite number cannot be saved.");
  chain.updated_at = now();
  std::error_code ec;
  fs::create_directories(film_dir / ".work", ec);
  if (ec) throw Error::io(ec);
  write_atomic(file_of(film_dir), json::pretty(json::Ordered(chain)));
}

bool stands(const fs::path& film_dir) {
  std::error_code ec;
  // With the error_code form, a path that cannot be looked at answers false instead of throwing,
  // and save_standing then writes nothing.
  return fs::exists(file_of(film_dir), ec);
}

bool save_standing(const fs::path& film_dir, Chain& chain) {
  // Without the lock, a stop could delete the file between the check and the write, and save()
  // would create it anew. The mutex is not recursive, so save() must not take it itself.
  std::lock_guard lock(g_stop_mutex);
  if (!stands(film_dir)) return false;
  save(film_dir, chain);
  return true;
}

void discard(const fs::path& film_dir) {
  std::lock_guard lock(g_stop_mutex);
  std::error_code ec;
  fs::remove(file_of(film_dir), ec);  // a file already gone is no error
  if (ec) throw Error::io(ec);
}

fs::path hold_file(const fs::path& film_dir) { return film_dir / ".work" / "chain.lock"; }

std::optional<FileLock> take_hold(const fs::path& film_dir) { return jobs::take_hold_file(hold_file(film_dir)); }

void mark_interrupted(const fs::path& film_dir) {
  // Looked at first, so a film without a running full dub gets no lock file.
  if (const auto seen = load(film_dir); !seen || !std::holds_alternative<Running>(seen->state)) return;
  try {
    // Another studio on this library may run it: its hold says so.
    const std::optional<FileLock> hold = take_hold(film_dir);
    // The hold stays in scope until the end of the try block, past the save below, so no other
    // taker can start the full dub between the second read and the write.
    if (!hold) return;
    // Read again under the hold: a task that ended meanwhile keeps how it ended.
    auto chain = load(film_dir);
    if (!chain) return;
    const auto* running = std::get_if<Running>(&chain->state);
    if (!running) return;
    // The step is copied into the new Paused before the assignment destroys the Running that
    // `running` points into, so the pointer must not be used after this line. Accepted amounts and
    // the speaker check stay as loaded.
    chain->state = Paused{running->step};
    save(film_dir, *chain);
  } catch (const Error&) {
    // The sweep must never stop the start; the chain stays as it was, and one
    // whose hold cannot be looked at may be running.
  }
}

// Any state but Done counts, failed included. pending() uses this to keep a step pending even when
// its output looks current.
std::optional<jobs::Job> unfinished(const fs::path& film_dir, const std::string& id) {
  try {
    jobs::Job job = jobs::Job::load(jobs::Job::path(film_dir, id));
    if (job.state == jobs::JobState::Done) return std::nullopt;
    return job;
  } catch (const Error&) {
    return std::nullopt;  // a missing or damaged job file is no saved job
  }
}

std::string name(const fs::path& path) {
  std::string last = translate::name_of(path);
  return last == ".." ? std::string() : last;
}

}  // namespace varnelle::chain
