/*
 * Talks to Gemini's file store and interactions service, wording failures through one shared
 * table. An upload takes two requests: the first, sent with the key, is answered with an address
 * in a header, and the second sends the file's bytes there. The file is then asked about until it
 * is no longer being processed, and its address is returned. upload_with_retries() repeats that
 * whole path from the start, while interaction() looks up work begun earlier.
 */
#include "core/engines/gemini_client.hpp"

#include <algorithm>
#include <chrono>

#include "base/error.hpp"
#include "base/json_member.hpp"
#include "core/engines/accounts/gemini.hpp"

namespace varnelle::gemini_stt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Changes only A to Z, so the bytes of UTF-8 characters stay as they are and the locale plays no
// part.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

bool web_address(std::string_view url) {
  const std::string head = lower(std::string(url.substr(0, 8)));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

using json::member;

// Keeps a 400 about something else, such as a malformed request, from telling the user to save a
// new key.
bool names_the_key(std::string_view reason) { return lower(std::string(reason)).find("api key") != std::string::npos; }

}  // namespace

const engines::Service& service() {
  static const engines::Service words{
      "Gemini",
      {{{400, 401, 403}, "Gemini did not accept the key ({}). Save a new key, then resume.", names_the_key},
       {{402, 429}, "Gemini refused the run ({}). Check your plan's quota or balance, then resume."}},
      gemini::reason,
      true,
      gemini::own_error,
  };
  return words;
}

engines::Endpoint endpoint(const std::string& public_base, const engines::KeySource& key) {
  return engines::endpoint_for("VARNELLE_GEMINI_STT_URL", public_base, key);
}

// The lambda refers to `keys` and runs, if at all, within this call; with the override set it is
// not run, so no saved key is needed.
engines::Endpoint endpoint(keys::KeyStore& keys, const std::string& public_base) {
  return endpoint(public_base, [&] { return gemini::key(keys); });
}

http::Response send(const http::Request& request, std::stop_token stop) {
  return engines::send(service(), request, stop);
}

json::Value json(const http::Request& request, std::stop_token stop) {
  return json::parse(gemini_stt::send(request, stop).body);
}

std::string interaction_address(const std::string& base, std::string_view id) {
  return base + "/v1beta/interactions/" + http::path_segment(id);
}

// Uses exchange() rather than send(), because send() would turn a 404 or 410 into a message before
// its status could be looked at. The remaining outcomes go to answer(), which words them as send()
// does.
std::optional<json::Value> interaction(const engines::Endpoint& at, std::string_view id, std::stop_token stop) {
  engines::Exchange got = engines::exchange(
      http::Request(http::Method::Get, interaction_address(at.base, id), {{"x-goog-api-key", at.key}}), stop);
  // Only the service's own word says it is gone; no answer proves nothing.
  if (got.response && (got.response->status == 404 || got.response->status == 410)) return std::nullopt;
  return json::parse(engines::answer(service(), std::move(got)).body);
}

// One attempt from start to end. The size is read first because the opening request has to
// announce it, and a file that cannot be measured fails before anything is sent.
std::string upload(const fs::path& flac, const engines::Endpoint& endpoint, std::stop_token stop,
                   const engines::Sleeper& sleep) {
  std::error_code ec;
  const auto size = fs::file_size(flac, ec);
  if (ec) throw Error::io(ec);

  const http::Request start(http::Method::Post, endpoint.base + "/upload/v1beta/files",
                            {{"x-goog-api-key", endpoint.key},
                             {"X-Goog-Upload-Protocol", "resumable"},
                             {"X-Goog-Upload-Command", "start"},
                             {"X-Goog-Upload-Header-Content-Length", std::to_string(size)},
                             {"X-Goog-Upload-Header-Content-Type", "audio/flac"},
                             {"content-type", "application/json"}},
                            http::Body::bytes(R"({"file":{"display_name":"varnelle audio"}})", "application/json"));
  // The upload address comes in a header, not in the body, so the body of this reply is not read.
  const auto address = gemini_stt::send(start, stop).header("x-goog-upload-url");
  // Only a web address is used: the file goes nowhere else.
  if (!address || !visible_ascii(*address) || !web_address(*address))
    throw Error::message("Gemini gave no address to upload to. Resume to try again.");

  // Carries no key, since the address itself gives the right to upload. Offset 0 with "upload,
  // finalize" sends the whole file in one piece and closes the upload.
  const http::Request finalize(http::Method::Post, *address,
                               {{"Content-Length", std::to_string(size)},
                                {"X-Goog-Upload-Offset", "0"},
                                {"X-Goog-Upload-Command", "upload, finalize"}},
                               http::Body::file({flac}));
  json::Value answer = json(finalize, stop);
  // The upload's answer wraps the record in "file", whereas the later asks return the record
  // itself; that is why the loop assigns their whole reply to `file`.
  json::Value file = member(answer, "file") ? answer["file"] : json::Value();
  for (;;) {
    const auto* state = member(file, "state");
    // Any state but "PROCESSING", or none at all, ends the wait; whether the upload succeeded is
    // then judged by the "uri" alone.
    if (!state || *state != "PROCESSING") break;
    sleep(2s, stop);
    const auto* name = member(file, "name");
    const std::string path = name && name->is_string() ? name->get<std::string>() : "";
    file = json(http::Request(http::Method::Get, endpoint.base + "/v1beta/" + path,
                              {{"x-goog-api-key", endpoint.key}}),
                stop);
  }
  if (const auto* uri = member(file, "uri"); uri && uri->is_string()) return uri->get<std::string>();
  throw Error::message("Gemini's upload answer had no file address. Resume to try again.");
}

std::string upload_with_retries(const fs::path& flac, const engines::Endpoint& endpoint, std::stop_token stop,
                                const engines::Sleeper& sleep) {
  constexpr int kTries = 3;
  // Each attempt asks for a new upload address and sends the file again from its first byte. With
  // three tries there are at most two waits, and the third failure is rethrown as it came.
  for (int attempt = 1;; ++attempt) {
    try {
      return upload(flac, endpoint, stop, sleep);
    } catch (const Error& e) {
      if (e.is_paused() || attempt == kTries) throw;
    }
    sleep(3s, stop);
  }
}

}  // namespace varnelle::gemini_stt
