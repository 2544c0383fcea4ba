/*
 * Routes a key id to the check of the service it belongs to, handing each one the app's own key
 * store rather than the shared default. What a check throws, such as the message for a missing
 * key, reaches the caller unchanged.
 */
#include "core/engines/accounts/check.hpp"

#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/accounts/azure.hpp"
#include "core/engines/accounts/elevenlabs.hpp"
#include "core/engines/accounts/gemini.hpp"
#include "core/engines/accounts/kiri.hpp"
#include "core/engines/accounts/openai_image.hpp"

namespace varnelle::accounts {

engines::KeyCheck check_key(App& app, keys::KeyId id) {
  // There is no default case, so a compiler with switch warnings on can point out a KeyId added
  // without one.
  switch (id) {
    case keys::KeyId::ElevenLabs: return elevenlabs::check_key(app.keys);
    case keys::KeyId::AssemblyAi: return assemblyai::check_key(app.keys);
    case keys::KeyId::Gemini: return gemini::check_key(app.keys);
    case keys::KeyId::AzureSpeech: return azure::check_key(settings(app).azure_region, app.keys);
    case keys::KeyId::Kiri: return kiri::check_key(app.keys);
    case keys::KeyId::OpenAi: return openai_image::check_key(app.keys);
    case keys::KeyId::HuggingFace:
    case keys::KeyId::Sorella:
    case keys::KeyId::Tavik: break;  // no service to ask
  }
  return engines::KeyCheck::Unknown;
}

}  // namespace varnelle::accounts
