// The small client for Gemini's file store and interactions service that the
// Gemini transcription (and the other upload-and-interact callers) build on:
// where the service is and with which key, one request with its failures in
// this client's words (through engines::send, so no text shows the request's
// address: an upload address handed out by the file store is as good as a
// credential), JSON answers, and the resumable upload of one file.
// Thread-safe: no shared state.
#pragma once
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/engines/accounts/gemini.hpp"
#include "core/engines/cloud.hpp"
#include "core/keys.hpp"
#include "platform/http.hpp"

namespace varnelle::gemini_stt {

// The service root, without a version path.
inline constexpr const char* kPublicBase = "https://generativelanguage.googleapis.com";

// VARNELLE_GEMINI_STT_URL (with the placeholder key) when it is set, else
// `public_base` with `key()`.
engines::Endpoint endpoint(const std::string& public_base, const engines::KeySource& key);
// The same with the saved Gemini key; a message when none is saved.
engines::Endpoint endpoint(keys::KeyStore& keys = keys::shared(), const std::string& public_base = kPublicBase);

// This client's words for Gemini's failures: 400, 401 and 403 are the key
// only when the reason names the "API key" (in any letter case); 402 and 429
// the plan's quota. Gemini's own error answer is gemini::own_error's.
const engines::Service& service();
// Sends one request; a 2xx response is returned, anything else is a message.
http::Response send(const http::Request& request, std::stop_token stop);
// Sends one request and reads its 2xx body as JSON (Error::json when it is not).
json::Value json(const http::Request& request, std::stop_token stop);
// Where an interaction is asked about: its id as one path segment, so an id
// the service sends back cannot point the key at another path.
std::string interaction_address(const std::string& base, std::string_view id);
// The interaction `id`, begun earlier, as the service has it now; none when
// it answers 404 or 410, as it does once it no longer has it. Any other
// failure is a message, as with send().
std::optional<json::Value> interaction(const engines::Endpoint& at, std::string_view id, std::stop_token stop);
// An error body's error.message, else its first 200 characters.
using gemini::reason;

// Uploads one FLAC file to the file store and answers its address. One
// attempt; waits between asks about a file still being processed go
// through `sleep`.
std::string upload(const std::filesystem::path& flac, const engines::Endpoint& endpoint, std::stop_token stop,
                   const engines::Sleeper& sleep);
// Up to three attempts, 3 s apart; the last attempt's failure is the answer.
// A pause is never retried.
std::string upload_with_retries(const std::filesystem::path& flac, const engines::Endpoint& endpoint,
                                std::stop_token stop, const engines::Sleeper& sleep);

}  // namespace varnelle::gemini_stt
