// OpenAI pictures: a poster or a website banner drawn from a reference
// picture and a written brief, in one image-edit request, with what the
// drawing cost and the provider's refusals in the user's words.
// The caller has checked the key and the cost first, and keeps what the
// provider answers; nothing is written here, and no message carries the key or
// the request's address.
// Thread-safe: calls share nothing.
#pragma once
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/engines/accounts/openai_image.hpp"
#include "core/engines/billed.hpp"
#include "core/keys.hpp"
#include "platform/http.hpp"

namespace varnelle::openai_image {

enum class Kind { Poster, Banner };
enum class Quality { Medium, High };

void read_record(const json::Reader& r, Kind& out);
void read_record(const json::Reader& r, Quality& out);

// The price key of a drawing of that quality.
std::string_view price_key(Quality quality);

// One drawing: the PNG as the provider's Base64 text, unchanged, and its cost.
struct Drawn {
  std::string png_b64;
  double usd = 0;
};
void to_json(json::Ordered& j, const Drawn& drawn);

// The prompt: five lines; the film's title only sets the mood, and a blank
// title is left out.
std::string brief(Kind kind, std::string_view title);

// What an edit request asks, the reference by its SHA-256: the request a
// kept drawing answers (paid::key_of).
json::Value request_of(Kind kind, Quality quality, std::string_view title, std::string_view reference_jpeg);

// The edit request's form, parts in the order the provider documents.
std::vector<http::Part> form(Kind kind, Quality quality, std::string_view title, std::string reference_jpeg);

// The picture and its cost from a successful reply; a message when it holds
// no picture or one that is not canonical Base64.
Drawn picture(const json::Value& reply);

// The error for a reply that was not a success.
Error refused(long status, std::string_view body);

// How long a drawing may take, from connecting until the reply is read.
inline constexpr std::chrono::seconds kLimit{300};

// Sends the edit request through the door for billed calls (noted and kept
// as `kept` says; an answer kept there already is given back unasked) and
// answers the body of its successful reply, as it came. Reads the saved key
// first; without one nothing is sent. Failures and refusals as draw() words
// them; an answer lost once the drawing may have been made is told as lost.
std::string edit(Kind kind, Quality quality, std::string_view title, std::string reference_jpeg,
                 const engines::Kept& kept, std::stop_token stop = {}, keys::KeyStore& keys = keys::shared(),
                 const std::string& base = kBase, std::chrono::milliseconds limit = kLimit);

// Draws one picture: picture() of what edit() answers, kept on `shelf`.
Drawn draw(Kind kind, Quality quality, std::string_view title, std::string reference_jpeg, const paid::Shelf& shelf,
           std::stop_token stop = {}, keys::KeyStore& keys = keys::shared(), const std::string& base = kBase,
           std::chrono::milliseconds limit = kLimit);

}  // namespace varnelle::openai_image
