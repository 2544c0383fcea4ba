// What a saved error says of the call that ended a job: whether it is a
// service's own refusal, worded by that service's table (cloud.hpp). Such a
// call made nothing, so nothing of it was paid for or lost.
// Thread-safe: reads the tables only.
#pragma once
#include <string_view>

namespace varnelle::engines {

// Whether `error` is the refusal (a 4xx) of one of the services whose words
// the studio keeps in a table: AssemblyAI, Gemini's transcription, ElevenLabs.
bool refused_by_a_service(std::string_view error);

}  // namespace varnelle::engines
