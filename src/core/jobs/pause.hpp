// PauseSignal: a running job's view of its pause flag, and the race of a long
// wait against it. The flag is a std::stop_token whose source lives in the
// running-jobs registry; pausing the job requests stop on it.
// Thread-safe: copies may be read and raced from any thread.
#pragma once
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace varnelle::jobs {

class PauseSignal {
 public:
  // A signal with no sender: it never reads as paused, yet every race against
  // it ends paused at once, since nobody is left to let the job go on.
  PauseSignal() = default;
  explicit PauseSignal(std::stop_token token) : token_(std::move(token)) {}

  // The flag's current value, without waiting. A flag whose sender is gone
  // reads as its last value.
  bool is_paused() const { return token_.stop_requested(); }

  // The token to hand to waits that take one (processes, HTTP, sleeps, slots).
  std::stop_token token() const { return token_; }

  // Runs op(token) and returns what it returns. When the flag is up (or has no
  // sender) before op starts, op does not run. When the flag comes up while op
  // runs, op is expected to end soon with Error::paused(); any failure it ends
  // with after the pause also becomes Error::paused(), since it is the pause's
  // doing. A result that op finishes with is kept even when the pause came at
  // the same moment: a reply that was paid for is never thrown away.
  template <class Op>
  std::invoke_result_t<Op&, std::stop_token> until(Op&& op) const {
    std::stop_token token = token_;
    if (token.stop_requested() || !token.stop_possible()) throw Error::paused();
    try {
      return std::invoke(op, token);
    } catch (...) {
      if (token.stop_requested()) throw Error::paused();
      throw;
    }
  }

 private:
  std::stop_token token_;
};

}  // namespace varnelle::jobs
