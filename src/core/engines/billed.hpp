// The one door for every request a service bills: a transcript or its id,
// Gemini's interaction, a translation batch, a voice line, a guess, a
// picture or its plan. Such a request runs to its answer on a thread of its
// own, whatever the run does meanwhile, and that thread keeps the answer
// before anyone reads it. A pause ends the run's wait at once; the next ask
// in this process waits for the call instead of asking again, and a quit
// waits for it within its bound.
// The call's note as asked (paid.hpp) goes before the request and stands
// exactly while its outcome is unknown:
// - an answer of the service's own settles it: the work (once kept on disk:
//   one held in memory only keeps the note, so a crash meanwhile tells the
//   loss), or an error of its own (engines::settled); so does a request
//   that never left;
// - with no such answer (none came, one cut off, a stall, a gateway's page)
//   the work may have been done and billed. The ask that saw it tells at
//   once that the answer was paid for and is lost, and that asking again
//   bills again (paid::lost_words). The note goes once that is told: with
//   the saved record of the job that failed with those words (the part loop
//   drops it, paid::Shelf::drop_told), or with a command's error, as it is
//   thrown to the page;
// - an ask that finds its note standing, with no answer kept or held and no
//   call of this process under way (a pause or a close during the call, a
//   start whose sweep could not save its record), tells that loss instead
//   of asking. So a paid answer is asked again only by the ask after the
//   telling: the user's Try again.
#pragma once
#include <chrono>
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
// way (a call that answers a whole piece of sound at once waits longer:
// billed_limits_for). A call past it ends as a transport failure, its outcome unknown, instead of
// keeping its job, and every resume that waits for it, waiting for ever.
// Tests shorten it for the whole process (none: back to the default).
http::Limits billed_limits();
void set_billed_limits_for_tests(std::optional<http::Limits> limits);
// `own`, the limits a client sets on its billed request, its stall bounded
// by billed_limits() as well: no billed call waits for ever.
http::Limits within_billed(http::Limits own);
// The limits of a billed call that answers only once the service has worked
// through a whole piece of sound `piece` long, sending nothing meanwhile: the
// stall the door allows, plus the piece's own length, so a long film is
// never cut off while it is honestly being worked on. None (its length is
// unknown): billed_limits().
http::Limits billed_limits_for(std::optional<std::chrono::milliseconds> piece);

// Where a lost answer is told: in the record of the job whose run asked it
// (the note goes once that record is saved), or in the error a command
// answers the page (the note goes as it is thrown).
enum class Told { ByRecord, ByAnswer };

// What a billed call's answer is: the words that name it, the names of the
// shelf's other answers that settle its note (its finished form), where its
// loss is told, and how an answer of the service's own reads: its 2xx body,
// or its failure in the service's words (none: engines::answer()).
struct Billed {
  std::string what;
  std::vector<std::string> settled_by = {};
  Told told = Told::ByRecord;
  std::function<std::string(Exchange)> read = {};
};

// Where a billed answer is kept, for an engine that asks through the door on
// its caller's behalf: its shelf, its name there, what it is, and how it is
// kept (on the call's thread; none: Shelf::keep_or_tell, for a command).
struct Kept {
  const paid::Shelf& shelf;
  const std::string& name;
  const Billed& billed;
  std::function<void(const std::string& answer)> keep = {};
};

// The keep of `kept`: its own, else Shelf::keep_or_tell in its words.
std::function<void(const std::string& answer)> keep_of(const Kept& kept);

// The 2xx answer of the request that `send` makes to `service` (an
// exchange, engines::exchange), once `keep` has kept it (on the call's
// thread; a keep that fails is tried again by the next wait, never the
// call); an answer kept under `name` already is given back unasked. A
// refusal or error of the service's own is its failure in `service`'s
// words; a lost answer, or a note found standing, is told as lost (above).
// A note that cannot be written sends nothing, and says so (paid::not_asked).
// The call is known by `name` on `shelf`; `service` says which answers are
// its own. Throws Error::paused() at once when `stop` fires; the call goes on.
std::string ask_billed(const Service& service, std::function<Exchange()> send, const paid::Shelf& shelf,
                       const std::string& name, const Billed& billed,
                       std::function<void(const std::string& answer)> keep, std::stop_token stop);

// Waits for a call ask_billed began under `name` in this process that is
// under way or left its answer unkept; nothing when there is none.
void await_billed(const paid::Shelf& shelf, const std::string& name, std::stop_token stop);

}  // namespace varnelle::engines
