// The request loop the cloud voice engines share: one line, at most three
// attempts, 2 s before the second and 4 s before the third. What an answer
// means is the engine's own (retry, or one of the SpeakError kinds); what
// fails to arrive reads alike for every engine.
// Thread-safe: no shared state.
#pragma once
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/engines/cloud.hpp"
#include "platform/http.hpp"

namespace varnelle::engines {

// An answer outside 200 to 299: throws its SpeakError, or returns the text
// of a problem worth asking again for (the last such text ends the loop).
using Judge = std::function<std::string(const http::Response& response)>;

struct Attempts {
  std::string service;  // "Azure Speech": "Could not reach {}: {}"
  std::string short_name;  // "Azure": "The audio from {} was cut off ({}). Retry this cue."
  Judge judge;
  Sleeper sleep;
};

// Sends `request` until an answer in 200 to 299 comes (its body is returned)
// or the judge throws. Three attempts without such an answer stop the job
// with "<last problem>. Resume to try again; voiced cues are kept.". Texts
// never carry the request's address. Throws SpeakError, or Error::paused()
// once `stop` fires.
std::string send_line(const Attempts& attempts, const http::Request& request, std::stop_token stop);

}  // namespace varnelle::engines
