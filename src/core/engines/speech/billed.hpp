// A request a speech service bills from its answer on: the answer names
// the paid work it began (AssemblyAI's transcript, Gemini's interaction),
// and losing it means paying again. Such a request runs to its answer on a
// thread of its own, whatever the run does meanwhile, and that thread keeps
// the answer before anyone reads it. A pause ends the run's wait at once;
// the next run in this process waits for the call instead of asking again,
// and a quit waits for it within its bound.
// The call's note as asked (paid.hpp) stands exactly while its outcome is
// unknown: it is dropped once the service has answered, with the work (once
// kept) or with an error of its own (engines::settled), and it stays when no
// answer of the service's own came (no reply, one cut off, a stall, a
// gateway's page), for the work may have been done and billed.
#pragma once
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/engines/cloud.hpp"
#include "core/paid.hpp"
#include "platform/http.hpp"

namespace varnelle::engines {

// The limits of a billed call: at most 10 minutes without a byte either
// way, long enough for a service that answers a long piece at once. A call
// past it ends as a transport failure, its outcome unknown, instead of
// keeping its job, and every resume that waits for it, waiting for ever.
// Tests shorten it for the whole process (none: back to the default).
http::Limits billed_limits();
void set_billed_limits_for_tests(std::optional<http::Limits> limits);

// What a billed call's answer is, for its note as asked (paid.hpp): the
// words that name it, and the names of the shelf's other answers that settle
// it (its finished form).
struct Billed {
  std::string what;
  std::vector<std::string> settled_by;
};

// The 2xx answer of the request that `send` makes to `service` (an
// exchange, engines::exchange), once `keep` has kept it (on the call's
// thread; a keep that fails is tried again by the next wait, never the
// call); any other outcome is the failure in `service`'s words. The call is
// known by `name` on `shelf`, noted there as asked before it is sent.
// `service` is a service's table of words, which lives as long as the
// process. Throws Error::paused() at once when `stop` fires; the call goes on.
std::string ask_billed(const Service& service, std::function<Exchange()> send, const paid::Shelf& shelf,
                       const std::string& name, const Billed& billed,
                       std::function<void(const std::string& answer)> keep, std::stop_token stop);

// Waits for a call ask_billed began under `name` in this process that is
// under way or left its answer unkept; nothing when there is none.
void await_billed(const paid::Shelf& shelf, const std::string& name, std::stop_token stop);

}  // namespace varnelle::engines
