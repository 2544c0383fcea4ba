// The studio's close as the window runs it, apart from the window: what is
// asked of the page, what its answer or its silence does, and when the
// studio ends or stays. Every way the studio ends (the window manager's
// close, a restart) goes through it.
//
// A close first writes what the core holds only in memory where the disk
// takes it, then asks the page to write what it holds and to tell the user
// of what is still held. The page agrees (the quit's waits run, then the
// studio ends) or refuses (the studio stays). A page that does not answer
// within the bound is ended by it, but only while nothing is held: while an
// answer is held only in memory, the page's silence never ends the studio.
// The close is then kept, as a refused one is, and the next close asks the
// page again. The page's late answer to a kept close ends nothing; when it
// agreed, the page is given its screens back.
//
// Main thread only: the window calls in from its loop, and the flow calls
// the window from there.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/closing.hpp"

namespace varnelle::shell {

// What the close needs of the window around it.
class CloseWindow {
 public:
  virtual ~CloseWindow() = default;
  // Whether a page is there that could answer.
  virtual bool page_ready() const = 0;
  // Writes what the core holds only in memory where the disk takes it, and
  // names what it still refuses.
  virtual std::vector<closing::Held> held() = 0;
  // Asks the page to write what it holds and to tell of `held`; its answer
  // comes back as CloseFlow::answered(ask, …). An ask `again` is only shown
  // by the page, and nothing waits for its answer.
  virtual void ask(std::uint64_t ask, const std::vector<closing::Held>& held, bool again) = 0;
  // CloseFlow::bound_passed(ask) once the close's bound has passed, unless
  // stop_bound comes first.
  virtual void start_bound(std::uint64_t ask) = 0;
  virtual void stop_bound() = 0;
  // The quit's own waits (every job paused, the calls under way landed or
  // their bound passed), off the loop; then CloseFlow::settled with what
  // they left held that `told` did not name (closing::held_after_waits).
  virtual void settle(const std::vector<closing::Held>& told) = 0;
  // After settle: the studio stays, so jobs start again as the user starts them.
  virtual void reopen() = 0;
  // Tells the page that the close it may have agreed to ended with the studio kept.
  virtual void tell_kept() = 0;
  // Ends the loop, and with it the studio.
  virtual void quit() = 0;
  // A line for the log.
  virtual void log(const std::string& line) = 0;
};

class CloseFlow {
 public:
  // The page's answer to an ask: agreed, refused, or none (an error, the page gone).
  enum class Answer { Agree, Refuse, Failed };

  explicit CloseFlow(CloseWindow& window) : window_(window) {}

  // A close: `ending` runs when the studio ends (false: it could not, and
  // the studio stays), `kept` when the close keeps the studio open.
  void close(std::function<bool()> ending, std::function<void()> kept);
  void answered(std::uint64_t ask, Answer answer);
  void bound_passed(std::uint64_t ask);
  void settled(std::vector<closing::Held> held);
  // Drops the closes waiting, unanswered: the window is going, and what they
  // hold (a reply owed to the page) goes before it.
  void forget() { closes_.clear(); }

 private:
  void ask_page(const std::vector<closing::Held>& held);
  // The page's word on the ask waiting: end the studio, or keep it open.
  void conclude(bool end);
  // Keeps the studio while `told_` names answers held only in memory that no page can tell of.
  void keep_unasked();
  // Ends the studio, or keeps it open, for every close waiting.
  void finish(bool end);

  CloseWindow& window_;
  struct Close {
    std::function<bool()> ending;
    std::function<void()> kept;
  };
  std::vector<Close> closes_;       // the closes the page's next answer settles
  std::vector<closing::Held> told_;  // what was held that the page was told of at this close
  std::uint64_t serial_ = 0;
  std::uint64_t waiting_ = 0;   // the ask whose answer the close waits for; 0: none
  std::set<std::uint64_t> late_;  // asks kept by the bound, whose answer may still come
  bool settling_ = false;       // the quit's waits are under way
  bool settled_ = false;        // they are over: the jobs are paused and the registry closed
};

}  // namespace varnelle::shell
