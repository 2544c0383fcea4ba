// ElevenLabs Scribe, the default cloud speech engine: the whole sound file in
// one multipart request (model scribe_v2, speakers told apart, word times)
// and the reader that turns its reply into timed words. Test replays are
// Scribe replies and use the same reader. The key, its check and the
// failure words are ElevenLabs' (accounts/elevenlabs.hpp).
// Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>

#include "core/engines/accounts/elevenlabs.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/speech/engine.hpp"

namespace varnelle::scribe {

using engines::Heard;
using engines::Hints;

class Scribe final : public engines::SpeechEngine {
 public:
  // The key defaults to the saved ElevenLabs key; it is asked for only once
  // the sound file is open. Scribe has no waits; only a test moves its
  // address (elevenlabs::set_base_for_tests).
  explicit Scribe(engines::Setup setup = {elevenlabs::base()});

  // POST <base>/speech-to-text with the file streamed from disk. One request,
  // no retry; every failure is a message the user can act on. Its one
  // answer is the reply, which the job keeps.
  std::string transcribe(const std::filesystem::path& audio, const Hints& hints, const engines::Paid& paid,
                         std::stop_token stop) override;
  // Words with their spacing in front, confidences from logprob, speakers
  // from speaker_id. Error::json when the reply is not a Scribe reply.
  Heard parse(std::string_view reply) const override;

 private:
  engines::Setup setup_;
};

}  // namespace varnelle::scribe
