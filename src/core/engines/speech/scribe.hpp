// ElevenLabs Scribe, the default cloud speech engine: the whole sound file in
// one multipart request (model scribe_v2, speakers told apart, word times),
// the reader that turns its reply into timed words, the saved key and its
// check. Test replays are Scribe replies and use the same reader.
// Thread-safe: no shared state.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/engines/key_check.hpp"
#include "core/engines/speech/engine.hpp"
#include "core/keys.hpp"

namespace varnelle::scribe {

using engines::Heard;
using engines::Hints;

// Version 1 of the public API.
inline constexpr const char* kBase = "https://api.elevenlabs.io/v1";

// The saved ElevenLabs key; a message naming where to add it when none is saved.
std::string key(keys::KeyStore& keys = keys::shared());

// Lists the key's user. Fails like key() when no key is saved.
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& base = kBase);

// Where the key comes from; asked only once the sound file is open.
using KeySource = std::function<std::string()>;

class Scribe final : public engines::SpeechEngine {
 public:
  // `key` defaults to the saved ElevenLabs key.
  explicit Scribe(std::string base = kBase, KeySource key = {});

  // POST <base>/speech-to-text with the file streamed from disk. One request,
  // no retry; every failure is a message the user can act on.
  std::string transcribe(const std::filesystem::path& audio, const Hints& hints, std::stop_token stop) override;
  // Words with their spacing in front, confidences from logprob, speakers
  // from speaker_id. Error::json when the reply is not a Scribe reply.
  Heard parse(std::string_view reply) const override;

 private:
  std::string base_;
  KeySource key_;
};

// The short reason of an error body: detail.message, else detail, else the
// first 200 characters of the body.
std::string reason(std::string_view body);

}  // namespace varnelle::scribe
