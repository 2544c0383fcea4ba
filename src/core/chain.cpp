/*
 * Stores how far a film's chain of steps has come, in .work/chain.json in the film's folder.
 * save() stamps the time and writes what to_json() builds; load() reads it back through
 * read_chain(). The small readers check a value's type before taking it and throw Error::json,
 * which load() turns into "no chain". mark_interrupted() uses both to turn a chain left running
 * into a paused one.
 */
#include "core/chain.hpp"

#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "core/pending_main.hpp"

namespace varnelle::chain {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The order must follow the Step enum, because step_name() and read_step() convert by position.
// The words are stored in the file, so renaming one makes existing files with that step
// unreadable.
constexpr const char* kStepNames[] = {"transcribe", "translate", "voice", "combine"};

const char* step_name(Step s) { return kStepNames[static_cast<int>(s)]; }

// The reference points into `obj`, which must stay alive while the result is used.
const json& need(const json& obj, const char* key) {
  if (!obj.is_object()) throw Error::json("invalid type: expected an object");
  auto it = obj.find(key);
  if (it == obj.end()) throw Error::json(std::string("missing field `") + key + "`");
  return *it;
}

// The bound 4 is the length of kStepNames and must grow with it. A value that is no string ends in
// the same error as an unknown name.
Step read_step(const json& v) {
  if (v.is_string())
    for (int i = 0; i < 4; ++i)
      if (v.get<std::string>() == kStepNames[i]) return static_cast<Step>(i);
  throw Error::json("unknown variant `" + v.dump() + "`");
}

double read_usd(const json& v) {
  // Whole numbers pass as well: 2 is read as 2.0.
  if (!v.is_number()) throw Error::json("invalid type: expected a number");
  return v.get<double>();
}

std::string read_string(const json& v) {
  if (!v.is_string()) throw Error::json("invalid type: expected a string");
  return v.get<std::string>();
}

// The tags and field names mirror state_json(). A changed or new state has to be edited in both,
// or a saved chain will not load again.
State read_state(const json& j) {
  const std::string tag = read_string(need(j, "state"));
  if (tag == "running") return Running{read_step(need(j, "step"))};
  if (tag == "paused") return Paused{read_step(need(j, "step"))};
  if (tag == "check_speakers") return CheckSpeakers{};
  if (tag == "confirm_cost") {
    const json& c = need(j, "cost");
    return ConfirmCost{read_step(need(j, "step")),
                       Cost{read_usd(need(c, "usd")), read_string(need(c, "sends")), read_string(need(c, "basis"))}};
  }
  if (tag == "failed") return Failed{read_step(need(j, "step")), read_string(need(j, "error"))};
  if (tag == "done") return Done{};
  throw Error::json("unknown variant `" + tag + "`");
}

ordered_json state_json(const State& state) {
  // Each alternative of State needs its own branch here: a type without one would reach the end of
  // the lambda with nothing returned.
  return std::visit(
      [](const auto& s) -> ordered_json {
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

fs::path file_of(const fs::path& film_dir) { return film_dir / ".work" / "chain.json"; }

}  // namespace

ordered_json to_json(const Chain& c) {
  // Starts as an object so that an empty map is written as {}. A default value would be null,
  // which read_chain() refuses.
  ordered_json usd = ordered_json::object();
  for (const auto& [step, amount] : c.confirmed_usd) usd[step_name(step)] = amount;
  return ordered_json{{"state", state_json(c.state)},
                      {"speakers_checked", c.speakers_checked},
                      {"confirmed_usd", usd},
                      {"updated_at", c.updated_at}};
}

Chain read_chain(std::string_view text) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // The parser's exception becomes an Error here, so load() has one type to catch.
    throw Error::json(e.what());
  }
  Chain c;
  c.state = read_state(need(j, "state"));
  const json& checked = need(j, "speakers_checked");
  if (!checked.is_boolean()) throw Error::json("invalid type for `speakers_checked`, expected a boolean");
  c.speakers_checked = checked.get<bool>();
  // The one field that may be missing; the amounts then stay empty. If it is present it must be an
  // object.
  if (auto it = j.find("confirmed_usd"); it != j.end()) {
    if (!it->is_object()) throw Error::json("invalid type for `confirmed_usd`, expected a map");
    // The key is wrapped as a JSON string so that read_step() can check it: {"voice": 1.5} sets
    // 1.5 for the voice step, and an unknown name is an error.
    for (const auto& [k, v] : it->items()) c.confirmed_usd[read_step(json(k))] = read_usd(v);
  }
  const json& at = need(j, "updated_at");
  // Refuses negative numbers and fractions, and also 1.0, which the parser keeps as a
  // floating-point number.
  if (!at.is_number_unsigned()) throw Error::json("invalid type for `updated_at`, expected an unsigned integer");
  c.updated_at = at.get<std::uint64_t>();
  return c;
}

// A missing file, a failed read and a damaged text all give none, so callers cannot tell them
// apart.
std::optional<Chain> load(const fs::path& film_dir) {
  std::ifstream in(file_of(film_dir), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  try {
    return read_chain(buf.str());
  } catch (const Error&) {
    return std::nullopt;
  }
}

void save(const fs::path& film_dir, Chain& chain) {
  // Changes the caller's chain too, and the new time stays in it even if the writing below throws.
  chain.updated_at = manifest::now();
  std::error_code ec;
  fs::create_directories(film_dir / ".work", ec);
  if (ec) throw Error::io(ec);
  manifest::write_atomic(file_of(film_dir), to_json(chain).dump(2));
}

void mark_interrupted(const fs::path& film_dir) {
  auto chain = load(film_dir);
  if (!chain) return;
  const auto* running = std::get_if<Running>(&chain->state);
  // Waiting, failed, paused and finished chains are left untouched, their time included.
  if (!running) return;
  // `running` points into the state being replaced. This works because the Paused value, with its
  // copy of the step, is complete before the assignment; the pointer must not be used after it.
  chain->state = Paused{running->step};
  try {
    save(film_dir, *chain);
  } catch (const Error&) {
    // The sweep must never stop the start; the chain stays as it was.
  }
}

}  // namespace varnelle::chain
