// The request loop the billed cloud voice engines share: one line, at most
// three attempts, 2 s before the second and 4 s before the third, each
// through the door for billed calls. What an answer of the service's own
// means is the engine's own (ask again, or one of the SpeakError kinds);
// what fails to arrive reads alike for every engine. A line is asked again
// only when the attempt before billed nothing: the service's own refusal or
// error, or a request that never reached it. An answer lost once the
// service may have made the clip stops the loop, told as paid for and lost.
// Thread-safe: no shared state.
#pragma once
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/engines/billed.hpp"
#include "core/engines/cloud.hpp"
#include "platform/http.hpp"

namespace varnelle::engines {

// An answer of the service's own outside 200 to 299: throws its SpeakError,
// or returns the text of a problem worth asking again for (the last such
// text ends the loop). It runs on the call's thread, which may outlive the
// engine that made it: it holds what it reads by value.
using Judge = std::function<std::string(const http::Response& response)>;

struct Attempts {
  // Its name ("Azure Speech": "Could not reach {}: {}") and its own error form.
  const Service& service;
  Judge judge;
  Sleeper sleep;
};

// Sends `request` through the door, as `kept` says, until an answer in 200
// to 299 comes (its body, kept, is returned) or the judge throws. Three
// attempts without such an answer stop the job with "<last problem>. Resume
// to try again; voiced cues are kept.". Texts never carry the request's
// address. Throws SpeakError, the door's Error when the answer is lost or
// its note found standing, or Error::paused() once `stop` fires.
std::string send_line(const Attempts& attempts, const http::Request& request, const Kept& kept,
                      std::stop_token stop);

}  // namespace varnelle::engines
