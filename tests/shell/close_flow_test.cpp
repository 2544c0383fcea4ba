#ifdef VARNELLE_SHELL_TESTS
#include "shell/close_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnelle::shell {
namespace {


using HeldList = std::vector<closing::Held>;

const HeldList kTranscript{{"/lib/Pier Song/.work/paid/gemini-stt.json#1", "Pier Song: Gemini's transcript of part 1 of 1"}};

// A window whose page answers only when the test says, and whose quit's
// waits end when the test says; it records what the close did.
struct FlowWindow final : CloseWindow {
  struct Ask {
    std::uint64_t serial;
    HeldList held;
    bool again;
  };
  bool ready = true;
  HeldList holds;  // what the core holds only in memory at each close
  std::vector<Ask> asks;
  std::uint64_t bound = 0;  // the ask whose bound runs; 0: none
  std::vector<HeldList> settles;
  int reopens = 0, kept_told = 0, quits = 0;

  bool page_ready() const override { return ready; }
  HeldList held() override { return holds; }
  void ask(std::uint64_t serial, const HeldList& held, bool again) override { asks.push_back({serial, held, again}); }
  void start_bound(std::uint64_t serial) override { bound = serial; }
  void stop_bound() override { bound = 0; }
  void settle(const HeldList& told) override { settles.push_back(told); }
  void reopen() override { ++reopens; }
  void tell_kept() override { ++kept_told; }
  void quit() override { ++quits; }
  void log(const std::string&) override {}

  // The last ask that waits for an answer.
  std::uint64_t asked() const {
    for (auto a = asks.rbegin(); a != asks.rend(); ++a)
      if (!a->again) return a->serial;
    return 0;
  }
};

// A window manager's close, counting what it hears.
struct FlowCloses {
  int ended = 0, kept = 0;
  void add(CloseFlow& flow) {
    flow.close([this] { return ++ended > 0; }, [this] { ++kept; });
  }
};

TEST(CloseFlow, APageSilentWhileAnAnswerIsHeldNeverEndsTheStudioAndTheNextCloseAsksAgain) {
  // HeldList before the close asks, or landed on a refusing disk during the quit's waits.
  for (const bool during_waits : {false, true}) {
    SCOPED_TRACE(during_waits ? "held after the waits" : "held at the ask");
    FlowWindow w;
    CloseFlow flow(w);
    FlowCloses closes;
    w.holds = during_waits ? HeldList{} : kTranscript;
    closes.add(flow);
    if (during_waits) {
      flow.bound_passed(w.asked());  // nothing held yet: the bound ends the page's wait
      ASSERT_EQ(w.settles.size(), 1u);
      w.holds = kTranscript;
      flow.settled(kTranscript);
    }
    ASSERT_NE(w.bound, 0u);
    EXPECT_EQ(w.asks.back().held, kTranscript);
    flow.bound_passed(w.bound);
    EXPECT_EQ(w.quits, 0);
    EXPECT_EQ(closes.ended, 0);
    EXPECT_EQ(closes.kept, 1);
    EXPECT_EQ(w.kept_told, 1);
    EXPECT_EQ(w.reopens, during_waits ? 1 : 0);  // jobs the waits paused start again as the user starts them

    // The next close is a close of its own, not one "already closing": the page is asked again, within a bound.
    const std::size_t before = w.asks.size();
    closes.add(flow);
    ASSERT_EQ(w.asks.size(), before + 1);
    EXPECT_FALSE(w.asks.back().again);
    EXPECT_EQ(w.asks.back().held, kTranscript);
    EXPECT_EQ(w.bound, w.asks.back().serial);
    // Answered this time, it ends the studio; the quit's waits find nothing new.
    flow.answered(w.asked(), CloseFlow::Answer::Agree);
    flow.settled({});
    EXPECT_EQ(w.quits, 1);
  }
}

TEST(CloseFlow, APageSilentWithNothingHeldIsEndedByTheBound) {
  for (const CloseFlow::Answer failed : {CloseFlow::Answer::Agree, CloseFlow::Answer::Failed}) {
    FlowWindow w;
    CloseFlow flow(w);
    FlowCloses closes;
    closes.add(flow);
    if (failed == CloseFlow::Answer::Failed) {
      flow.answered(w.asked(), CloseFlow::Answer::Failed);  // the page could not answer at all
    } else {
      flow.bound_passed(w.asked());
    }
    ASSERT_EQ(w.settles, std::vector<HeldList>{HeldList{}});
    flow.settled({});
    EXPECT_EQ(w.quits, 1);
    EXPECT_EQ(closes.ended, 1);
  }
}

TEST(CloseFlow, NoAnswerOfAPageEndsTheStudioWhileAnAnswerIsHeld) {
  struct Case {
    const char* name;
    bool during_waits;  // the answer lands during the quit's waits, after the page agreed
    bool page_gone;     // no page to ask (else it is asked, and its answer fails: its process died)
  };
  const Case cases[] = {
      {"held at the close, no page", false, true},
      {"held at the close, the answer fails", false, false},
      {"held after the waits, no page", true, true},
      {"held after the waits, the answer fails", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWindow w;
    CloseFlow flow(w);
    FlowCloses closes;
    w.holds = c.during_waits ? HeldList{} : kTranscript;
    w.ready = c.during_waits || !c.page_gone;
    closes.add(flow);
    if (c.during_waits) {
      flow.answered(w.asked(), CloseFlow::Answer::Agree);
      w.ready = !c.page_gone;
      flow.settled(kTranscript);
    }
    if (!c.page_gone) flow.answered(w.asked(), CloseFlow::Answer::Failed);
    EXPECT_EQ(w.quits, 0);
    EXPECT_EQ(closes.ended, 0);
    EXPECT_EQ(closes.kept, 1);
    EXPECT_EQ(w.bound, 0u);
    EXPECT_EQ(w.reopens, c.during_waits ? 1 : 0);
  }
}

TEST(CloseFlow, APagesLateAnswerToAKeptCloseEndsNothingAndGivesBackItsScreens) {
  FlowWindow w;
  CloseFlow flow(w);
  FlowCloses closes;
  w.holds = kTranscript;
  closes.add(flow);
  const std::uint64_t first = w.asked();
  flow.bound_passed(first);
  ASSERT_EQ(w.kept_told, 1);

  // The page wakes and agrees (the user was told of the answer at an earlier
  // close): the window the user saw stay does not end by surprise, and the
  // page, which closed its screens, takes edits again.
  flow.answered(first, CloseFlow::Answer::Agree);
  EXPECT_EQ(w.quits, 0);
  EXPECT_TRUE(w.settles.empty());
  EXPECT_EQ(w.kept_told, 2);
  flow.answered(first, CloseFlow::Answer::Agree);  // only once
  EXPECT_EQ(w.kept_told, 2);

  // A later close waits; the late answer of the one before is not its answer.
  closes.add(flow);
  const std::uint64_t second = w.asked();
  flow.bound_passed(second);
  closes.add(flow);
  const std::uint64_t third = w.asked();
  ASSERT_NE(third, second);
  flow.answered(second, CloseFlow::Answer::Agree);
  EXPECT_EQ(w.kept_told, 3);  // told at the bound, not at the late answer: the close under way decides
  EXPECT_EQ(w.bound, third);
  EXPECT_TRUE(w.settles.empty());
  flow.answered(third, CloseFlow::Answer::Refuse);
  EXPECT_EQ(w.quits, 0);
  EXPECT_EQ(closes.kept, 3);

  // A close while one waits is only shown, and the answer settles both.
  closes.add(flow);
  closes.add(flow);
  EXPECT_TRUE(w.asks.back().again);
  EXPECT_EQ(w.asks.back().held, kTranscript);
  flow.answered(w.asked(), CloseFlow::Answer::Agree);
  flow.settled({});
  EXPECT_EQ(w.quits, 1);
  EXPECT_EQ(closes.ended, 2);
}

// The world a close runs in, for the search below: what the core holds
// only in memory, the page's asks and answers, the quit's waits. It checks
// the rule at the end itself: the studio ends with an answer held only when
// the page agreed to the very ask that named it.
struct World final : CloseWindow {
  struct Ask {
    std::uint64_t serial;
    HeldList held;
    bool answered = false;
  };
  std::set<std::string> core;  // the identities held only in memory
  int landed = 0;
  bool ready = true;
  std::vector<Ask> asks;  // the asks an answer is owed for
  std::uint64_t bound = 0;
  std::optional<HeldList> waits;  // what the close told, while the quit's waits run
  bool registry_closed = false;
  std::set<std::string> agreed;  // what the page agreed to quit without, at the ask the close waits for
  bool ended = false;
  std::string fault;

  HeldList now() const {
    HeldList list;
    for (const std::string& id : core) list.push_back({id, "Pier Song: the engine's reply"});
    return list;
  }
  bool page_ready() const override { return ready; }
  HeldList held() override { return now(); }
  void ask(std::uint64_t serial, const HeldList& held, bool again) override {
    if (again) return;
    asks.push_back({serial, held});
    agreed.clear();
  }
  void start_bound(std::uint64_t serial) override { bound = serial; }
  void stop_bound() override { bound = 0; }
  void settle(const HeldList& told) override {
    waits = told;
    registry_closed = true;
  }
  void reopen() override { registry_closed = false; }
  void tell_kept() override {}
  void quit() override {
    ended = true;
    for (const std::string& id : core)
      if (!agreed.contains(id)) fault = "the studio ended with " + id + " held, which the page did not agree to lose";
  }
  void log(const std::string&) override {}
};

// A user's close, and each way the world goes on: a step is taken only where it can happen.
enum class Step { Close, Bound, Agree, Refuse, Fail, Land, WaitsEnd, PageGoesOrComes, Room };
constexpr Step kSteps[] = {Step::Close, Step::Bound,    Step::Agree,           Step::Refuse, Step::Fail,
                           Step::Land,  Step::WaitsEnd, Step::PageGoesOrComes, Step::Room};
const char* const kStepNames[] = {"close", "bound", "agree", "refuse", "fail", "land", "waits end", "page", "room"};
bool owes(const World& w) {
  return std::any_of(w.asks.begin(), w.asks.end(), [](const World::Ask& a) { return !a.answered; });
}

// Whether `step` can happen now.
bool can(const World& w, Step step) {
  switch (step) {
    case Step::Bound: return w.bound != 0;
    case Step::Agree:
    case Step::Refuse:
    case Step::Fail: return owes(w);  // the page answers its asks in order
    case Step::Land: return !w.registry_closed || w.waits.has_value();  // while jobs run, or the quit waits for them
    case Step::WaitsEnd: return w.waits.has_value();
    case Step::Room: return !w.core.empty();  // a resume saves what is held
    default: return true;
  }
}

void take(World& w, CloseFlow& flow, Step step) {
  switch (step) {
    case Step::Close: {
      const bool idle = !w.bound && !w.waits;
      const std::size_t before = w.asks.size();
      flow.close([] { return true; }, [] {});
      if (idle && w.ready && w.asks.size() != before + 1) w.fault = "a close after a kept one did not ask the page";
      return;
    }
    case Step::Bound: {
      const std::uint64_t ask = std::exchange(w.bound, 0);  // a timer that fired is gone
      const auto asked = std::find_if(w.asks.begin(), w.asks.end(), [&](const World::Ask& a) { return a.serial == ask; });
      flow.bound_passed(ask);
      if (asked->held.empty() && !w.waits && !w.ended) w.fault = "a silent page kept a close that named nothing held";
      return;
    }
    case Step::Agree:
    case Step::Refuse:
    case Step::Fail: {
      const auto owed = std::find_if(w.asks.begin(), w.asks.end(), [](const World::Ask& a) { return !a.answered; });
      owed->answered = true;
      if (step == Step::Agree && owed->serial == w.bound) {
        for (const closing::Held& h : owed->held) w.agreed.insert(h.id);
      }
      flow.answered(owed->serial, step == Step::Agree    ? CloseFlow::Answer::Agree
                                  : step == Step::Refuse ? CloseFlow::Answer::Refuse
                                                         : CloseFlow::Answer::Failed);
      return;
    }
    case Step::Land:
      w.core.insert("answer#" + std::to_string(++w.landed));
      return;
    case Step::WaitsEnd: {
      // closing::held_after_waits: all that is held, when any of it was not told.
      const HeldList told = *std::exchange(w.waits, std::nullopt);
      const bool untold = std::any_of(w.core.begin(), w.core.end(), [&](const std::string& id) {
        return std::none_of(told.begin(), told.end(), [&](const closing::Held& t) { return t.id == id; });
      });
      flow.settled(untold ? w.now() : HeldList{});
      return;
    }
    case Step::PageGoesOrComes:
      w.ready = !w.ready;
      return;
    case Step::Room:
      w.core.clear();
      return;
  }
}

TEST(CloseFlow, EverySequenceOfStepsEndsTheStudioWithAnAnswerHeldOnlyOnThePagesWord) {
  constexpr std::size_t kDepth = 8;
  std::size_t tried = 0;
  std::vector<Step> path;
  std::function<void()> search = [&] {
    ++tried;
    World w;
    CloseFlow flow(w);
    for (const Step step : path) take(w, flow, step);
    if (!w.fault.empty()) {
      std::string steps;
      for (const Step step : path) steps += std::string(steps.empty() ? "" : ", ") + kStepNames[static_cast<int>(step)];
      ADD_FAILURE() << w.fault << " after: " << steps;
      return;
    }
    if (w.ended || path.size() == kDepth) return;
    for (const Step next : kSteps) {
      if (!can(w, next)) continue;
      path.push_back(next);
      search();
      path.pop_back();
      if (HasFailure()) return;
    }
  };
  search();
  EXPECT_GT(tried, 100000u);
}

}  // namespace
}  // namespace varnelle::shell
#endif
