#include "core/chain/advance.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <type_traits>

#include "base/error.hpp"

namespace varnelle::chain {
namespace fs = std::filesystem;

namespace {

// What one pass found in the film folder.
struct Pick {
  enum class Kind { Nothing, NeedsCheck, PrepareFailed, Ready };
  Kind kind = Kind::Nothing;
  Step step = Step::Transcribe;
  std::optional<Prepared> prepared;
  std::string error;
};

Pick pick(const fs::path& dir, const Engines& engines, const Settings& settings, bool speakers_unchecked) {
  const manifest::Film film = manifest::Film::open(dir);
  const std::optional<Step> step = pending(film);
  if (!step) return {};
  if (*step != Step::Transcribe && speakers_unchecked) return {Pick::Kind::NeedsCheck, *step, std::nullopt, {}};
  try {
    return {Pick::Kind::Ready, *step, prepare(film, *step, engines, settings), {}};
  } catch (...) {
    return {Pick::Kind::PrepareFailed, *step, std::nullopt, to_error(std::current_exception()).text()};
  }
}

// The step a state stands at, as the page names it.
Step step_of(const State& state) {
  return std::visit(
      [](const auto& s) -> Step {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CheckSpeakers>) return Step::Transcribe;
        else if constexpr (std::is_same_v<S, Done>) return Step::Combine;
        else return s.step;
      },
      state);
}

// A state that could not be saved, as the page is told it: the full dub
// stopped, why, and what to do. Else the page would go on showing the state
// saved before, most often a step running while nothing runs, with no way on.
Chain unsaved(Chain chain, const State& state, const Error& why) {
  const std::string saving = fmt::format("The full dub could not save its state: {}", why.text());
  const auto* failed = std::get_if<Failed>(&state);
  chain.state = Failed{step_of(state), failed && !failed->error.empty() ? failed->error + " " + saving : saving};
  return chain;
}

}  // namespace

bool covered(const Chain& chain, Step step, double usd) {
  const auto accepted = chain.confirmed_usd.find(step);
  return accepted != chain.confirmed_usd.end() && accepted->second + 1e-9 >= usd;
}

std::optional<Chain> advance(const fs::path& dir, const Engines& engines, const Settings& settings,
                             const Notify& notify, const RunStep& run_step) {
  // The state loaded decides nothing: the first settle replaces it.
  Chain chain = load(dir).value_or(Chain{Running{Step::Transcribe}, false, {}, 0});
  // Once chain.json stands (loaded, or made by this task's first save), its
  // absence means the user stopped the full dub.
  bool standing = stands(dir);
  const auto keep = [&](State state) -> std::optional<Chain> {
    try {
      if (standing) return settle_standing(dir, chain, state, notify);
      Chain saved = settle(dir, chain, state, notify);
      standing = true;
      return saved;
    } catch (const Error& e) {
      notify(unsaved(chain, state, e));  // told, not saved: a new task works it out again
      throw;
    }
  };
  std::optional<Step> last_done;
  for (;;) {
    Pick p;
    try {
      p = pick(dir, engines, settings, !chain.speakers_checked);
    } catch (...) {
      throw to_error(std::current_exception());
    }
    const Step step = p.step;
    if (p.kind == Pick::Kind::Nothing) return keep(Done{});
    if (last_done == step) return keep(Failed{step, kStillPending});
    if (p.kind == Pick::Kind::NeedsCheck) return keep(CheckSpeakers{});
    if (p.kind == Pick::Kind::PrepareFailed) return keep(Failed{step, p.error});

    const Prepared& prepared = *p.prepared;
    if (const auto& quote = prepared.quote) {
      const cost::Estimate& e = quote->estimate;
      if (!std::isfinite(e.usd)) return keep(Failed{step, kNoFiniteEstimate});
      if (!covered(chain, step, e.usd) && !e.under_dont_ask)
        return keep(ConfirmCost{step, Cost{e.usd, quote->sends, basis(e)}});
    }
    // Stopped while this pass looked at the film: nothing is made or run.
    if (standing && !stands(dir)) return std::nullopt;

    bool save_failed = false;
    bool stopped = false;
    jobs::Job ended;
    try {
      ended = run_step(prepared, [&] {
        try {
          if (keep(Running{step})) return true;
        } catch (...) {
          save_failed = true;
          throw;
        }
        stopped = true;
        return false;
      });
    } catch (...) {
      const Error error = to_error(std::current_exception());
      if (save_failed) throw error;
      return keep(Failed{step, error.text()});  // the job maker failed
    }
    if (stopped) return std::nullopt;

    switch (ended.state) {
      case jobs::JobState::Done:
        chain.confirmed_usd.erase(step);  // saved with the next settle
        last_done = step;
        break;
      case jobs::JobState::Failed:
        return keep(Failed{step, ended.error.value_or("")});
      default:
        return keep(Paused{step});
    }
  }
}

}  // namespace varnelle::chain
