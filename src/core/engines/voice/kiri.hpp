// The Kiri TTS voice engine: one JSON request per line to its speech
// interface, answered with a WAV, billed per character. Its own server
// errors are asked again (2 s, then 4 s), a lost answer never (attempts.hpp);
// a rate limit is Busy, so the voice job waits it out; spent monthly credits
// stop the job. The bearer key never enters a text or a log.
// Thread-safe: one call shares nothing with another.
#pragma once
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/engines/accounts/kiri.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/voice/engine.hpp"
#include "core/keys.hpp"

namespace varnelle::kiri {

// The most characters one request takes.
inline constexpr std::size_t kMaxChars = 4096;

// The request body: input (line feeds as spaces), model "kiritts",
// response_format "wav", speed (the pace to two decimals, only when it
// differs from 1 by more than 0.004) and voice, keys sorted.
json::Value body(std::string_view text, std::string_view voice, float pace);

// The service's reason in an error body: `detail`, `detail.message` or
// `error.message` when one is text, else the body's first 160 characters;
// trimmed.
std::string reason(std::string_view body);

class Kiri final : public engines::BilledVoiceEngine {
 public:
  explicit Kiri(engines::Sleeper sleep = engines::real_sleeper(), keys::KeyStore& keys = keys::shared(),
                std::string public_base = kPublicBase)
      : sleep_(std::move(sleep)), keys_(keys), public_base_(std::move(public_base)) {}

  // A line too long fails before the key is looked up. The pitch is not
  // used: Kiri's voices have one pitch.
  std::string speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                    const engines::Kept& kept, std::stop_token stop) override;

 private:
  engines::Sleeper sleep_;
  keys::KeyStore& keys_;
  std::string public_base_;
};

}  // namespace varnelle::kiri
