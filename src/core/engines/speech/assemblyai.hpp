// The AssemblyAI speech engine: the sound is uploaded once, a transcript is
// asked for, and the transcript is polled until it is done. The transcript's
// id, which AssemblyAI bills for, is kept on the job's shelf under the key of
// the sound and the question, so a paused, failed or rebuilt run resumes
// where it stopped and never pays twice. The upload's address is only noted
// in the work folder: an upload costs nothing, and a rebuilt run uploads again.
// Thread-safe: no shared state; one run per job at a time.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/speech/engine.hpp"
#include "platform/http.hpp"

namespace varnelle::assemblyai {

// VARNELLE_ASSEMBLYAI_POLL_MS (digits with an optional leading "+"), else 5000 ms.
std::chrono::milliseconds poll_every();

// The transcript request for the sound uploaded as `audio_url`.
json::Value ask(const std::string& audio_url, const engines::Hints& hints);
// "assemblyai-upload-<key>.json" beside the sound: the upload's answer for
// the sound `sound` names.
std::filesystem::path upload_note(const std::filesystem::path& audio, const json::Value& sound);
// "assemblyai-transcript-<key>.json": the name the transcript request's
// answer is kept under, keyed by the sound and the hints, not the upload.
std::string transcript_name(const json::Value& sound, const engines::Hints& hints);

// The text under `key` at the top of a JSON body. Error::json when the body
// is not JSON; a message when the key is missing or not a string.
std::string json_field(std::string_view body, std::string_view key);
// Sends one request and answers the body of a 2xx reply; every failure is
// worded for the user in AssemblyAI's words.
std::string send(const http::Request& request, std::stop_token stop);

class AssemblyAi final : public engines::SpeechEngine {
 public:
  // The base is used unless VARNELLE_ASSEMBLYAI_URL overrides it; the key
  // defaults to the saved AssemblyAI key; the sleeper waits between polls.
  explicit AssemblyAi(engines::Setup setup = {kPublicBase});

  std::string transcribe(const std::filesystem::path& audio, const engines::Hints& hints,
                         const engines::Paid& paid, std::stop_token stop) override;
  // Error::json when the reply is not a transcript reply.
  engines::Heard parse(std::string_view reply) const override;

 private:
  engines::Setup setup_;
};

}  // namespace varnelle::assemblyai
