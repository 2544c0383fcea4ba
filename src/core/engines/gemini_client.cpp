#include "core/engines/gemini_client.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <algorithm>
#include <chrono>

#include "base/error.hpp"
#include "core/engines/accounts/gemini.hpp"

namespace varnelle::gemini_stt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The body in the charset the reply names (UTF-8 when it names none).
std::string body_text(const http::Response& response) {
  const std::string type = lower(response.header("content-type").value_or(""));
  const auto at = type.find("charset=");
  if (at == std::string::npos) return response.text();
  std::string charset = type.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of("; "));
  if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return response.text();
  icu::UnicodeString decoded(response.body.data(), static_cast<int32_t>(response.body.size()), charset.c_str());
  if (decoded.isBogus()) return response.text();
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

bool web_address(std::string_view url) {
  const std::string head = lower(std::string(url.substr(0, 8)));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

const json::Value* member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

engines::Endpoint endpoint(keys::KeyStore& keys, const std::string& public_base) {
  if (auto base = engines::base_override("VARNELLE_GEMINI_STT_URL")) return {*base, engines::kPlaceholderKey};
  return {public_base, gemini::key(keys)};
}

std::string reason(std::string_view body) {
  try {
    const json::Value value = json::parse(body);
    if (const auto* error = member(value, "error"))
      if (const auto* message = member(*error, "message"); message && message->is_string())
        return message->get<std::string>();
  } catch (const Error&) {
    // Not JSON: the start of the body says what it can.
  }
  return engines::first_chars(body, 200);
}

http::Response send(const http::Request& request, std::stop_token stop) {
  http::Response response;
  try {
    response = http::send(request, stop);
  } catch (const http::Failure& failure) {
    const std::string detail = engines::without_address(failure.what(), request.url);
    if (failure.kind() == http::Failure::Kind::CutOff)
      throw Error::message(fmt::format("The reply from Gemini was cut off: {}. Resume to try again.", detail));
    throw Error::message(fmt::format("Could not reach Gemini: {}. Check the connection, then resume.", detail));
  }
  if (response.ok()) return response;
  const std::string why = reason(body_text(response));
  const long status = response.status;
  if ((status == 400 || status == 401 || status == 403) && lower(why).find("api key") != std::string::npos)
    throw Error::message(fmt::format("Gemini did not accept the key ({}). Save a new key, then resume.", why));
  if (status == 402 || status == 429)
    throw Error::message(
        fmt::format("Gemini refused the run ({}). Check your plan's quota or balance, then resume.", why));
  throw Error::message(
      fmt::format("Gemini answered {} ({}). Resume to try again.", engines::status_words(status), why));
}

json::Value json(const http::Request& request, std::stop_token stop) {
  return json::parse(gemini_stt::send(request, stop).body);
}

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
  const auto address = gemini_stt::send(start, stop).header("x-goog-upload-url");
  // Only a web address is used: the file goes nowhere else.
  if (!address || !visible_ascii(*address) || !web_address(*address))
    throw Error::message("Gemini gave no address to upload to. Resume to try again.");

  const http::Request finalize(http::Method::Post, *address,
                               {{"Content-Length", std::to_string(size)},
                                {"X-Goog-Upload-Offset", "0"},
                                {"X-Goog-Upload-Command", "upload, finalize"}},
                               http::Body::file({flac}));
  json::Value answer = json(finalize, stop);
  json::Value file = member(answer, "file") ? answer["file"] : json::Value();
  for (;;) {
    const auto* state = member(file, "state");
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
