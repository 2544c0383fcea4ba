// The VoxCPM2 voice engine, in both its modes: through the public demo Space
// (HTTP, in the manner of a Gradio application) or through the server on this
// computer (voxcpm_local.hpp). A designed voice is rendered once, by speaking
// a fixed Khmer sentence in the described voice, and saved as the voice's
// reference clip; every line of that voice is then cloned from that clip,
// across lines, jobs and runs. On the demo Space a clip is uploaded once per
// run: a process-wide map under its own lock remembers the path the Space gave
// it, and is discarded whole after any failed call, so the next line uploads
// again. Addresses the Space hands back are fetched only over http or https.
// Thread-safe: the map of uploads has its own pausable lock, held for the
// lookup, a new voice's rendering and its upload, never for a line's own call.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "core/engines/voice/engine.hpp"

namespace varnelle::voxcpm {

inline constexpr std::size_t kMaxLetters = 1200;
inline constexpr std::chrono::seconds kTimeLimit{240};
inline constexpr const char* kPublicBase = "https://openbmb-voxcpm-demo.hf.space";
// Spoken once per designed voice to make its reference clip.
inline constexpr std::string_view kDesignSentence =
    "សួស្តី ខ្ញុំឈ្មោះសុខា។ ថ្ងៃនេះអាកាសធាតុល្អណាស់ យើងទៅដើរលេងជាមួយគ្នា។";

// VARNELLE_VOXCPM_VOICES, else home/"voxcpm-voices".
std::filesystem::path voices_dir();
// VARNELLE_VOXCPM_URL without trailing "/", else kPublicBase.
std::string api();
// voices_dir / the first 16 hex digits of the description's SHA-256 with
// ".mp3" or else ".wav", whichever is a regular file first; none.
std::optional<std::filesystem::path> saved_clip(std::string_view description);

// The call body {"data": [text, description or "", file or null, false, "", 2.0]}:
// a designed voice's rendering without `path`, a line's clone with it.
json::Value request(std::string_view text, std::string_view description, const std::optional<std::string>& path);

// The result of the event stream's last "complete" event, or the reason it
// failed (an "error" event's text, or why there was no result).
std::variant<json::Value, std::string> outcome(std::string_view stream);

// Forgets every clip uploaded to the demo Space this run, as after a failed
// call, so each voice is uploaded again. Waits for the uploads' lock.
void forget_uploads(std::stop_token stop = {});

class VoxCpm final : public engines::VoiceEngine {
 public:
  explicit VoxCpm(bool local) : local_(local) {}
  // The pitch and pace are not used: VoxCPM2's ranges are 0 and 1.
  std::string speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                    std::stop_token stop) override;

 private:
  bool local_;
};

}  // namespace varnelle::voxcpm
