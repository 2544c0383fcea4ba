/*
 * Tries a saved error against the refusal tables of three services in turn; the first match
 * answers true, and no match answers false.
 */
#include "core/engines/refusals.hpp"

#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/accounts/elevenlabs.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/gemini_client.hpp"

namespace varnelle::engines {

bool refused_by_a_service(std::string_view error) {
  for (const Service* service : {&assemblyai::service(), &gemini_stt::service(), &elevenlabs::service()})
    if (refusal_words(*service, error)) return true;
  return false;
}

}  // namespace varnelle::engines
