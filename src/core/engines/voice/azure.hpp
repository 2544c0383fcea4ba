// The Azure Speech voice engine: one SSML request per line to the region's
// text-to-speech service, answered with a 48 kHz mono 16-bit WAV, billed per
// character. It waits out a busy service itself (2 s, then 4 s) and never
// answers Busy; a line whose answer is lost is not asked again (attempts.hpp).
// Thread-safe: one call shares nothing with another.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/engines/accounts/azure.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/voice/engine.hpp"
#include "core/keys.hpp"

namespace varnelle::azure {

class Azure final : public engines::BilledVoiceEngine {
 public:
  // `host_of` turns the region into the service's address (tests aim it at
  // a fake on 127.0.0.1).
  explicit Azure(std::string region, engines::Sleeper sleep = engines::real_sleeper(),
                 keys::KeyStore& keys = keys::shared(),
                 std::function<std::string(std::string_view)> host_of = host)
      : region_(std::move(region)), sleep_(std::move(sleep)), keys_(keys), host_of_(std::move(host_of)) {}

  // The region and the key are checked before anything is sent: either one
  // missing stops the job. A refused key stops it too; a line the service
  // refuses fails alone.
  std::string speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                    const engines::Kept& kept, std::stop_token stop) override;

 private:
  std::string region_;
  engines::Sleeper sleep_;
  keys::KeyStore& keys_;
  std::function<std::string(std::string_view)> host_of_;
};

}  // namespace varnelle::azure
