// The AssemblyAI speech engine: the sound is uploaded once, a transcript is
// asked for, and the transcript is polled until it is done. A small progress
// file beside the sound ("assemblyai.json") keeps the uploaded sound's
// address and the transcript's id, so a paused or failed run resumes where
// it stopped and never uploads or pays twice.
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

// The content of assemblyai.json: the steps done so far.
struct Progress {
  std::optional<std::string> upload_url;
  std::optional<std::string> transcript_id;
  bool operator==(const Progress&) const = default;
};

void read_record(const json::Reader& r, Progress& out);

// VARNELLE_ASSEMBLYAI_POLL_MS (digits with an optional leading "+"), else 5000 ms.
std::chrono::milliseconds poll_every();

// "assemblyai.json" beside the sound file.
std::filesystem::path progress_path(const std::filesystem::path& audio);
// Writes the record (compact, both keys, absent as null) atomically. Throws Error::io.
void save(const std::filesystem::path& audio, const Progress& progress);
// The saved record; a missing, unreadable or invalid file is no progress.
Progress load(const std::filesystem::path& audio);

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
                         std::stop_token stop) override;
  // Error::json when the reply is not a transcript reply.
  engines::Heard parse(std::string_view reply) const override;

 private:
  engines::Setup setup_;
};

}  // namespace varnelle::assemblyai
