/*
 * Turns a reference picture and a film title into one multipart image-edit request, and its reply
 * into Base64 PNG text with a cost in dollars, or into a message for the user. draw() names the
 * kept answer after a digest of request_of(), edit() sends form() through the billed door, and
 * picture() reads whichever body comes back, new or kept. The same brief(), size and quality feed
 * both the name and the form, so changing the prompt's wording also changes the name, and answers
 * kept under the old one are no longer found.
 */
#include "core/engines/image/openai_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/digest.hpp"
#include "base/json_lenient.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "core/base64.hpp"
#include "core/engines/cloud.hpp"

namespace varnelle::openai_image {
namespace {

constexpr const char* kModel = "gpt-image-2.6-sunburst";

// The pixel size quoted here must agree with the one size_of() sends for a poster.
constexpr const char* kPosterText =
    "Make a portrait 2:3 theatrical movie POSTER (1024 \u00D7 1536). Compose vertically: the lead character or "
    "central story subject large in the upper and central area, the world of the story around them for depth "
    "(foreground, subject, background). Keep the lower third calm and darker, with no faces or important detail in "
    "it: the exact title is set there afterwards. Keep faces and story-defining props away from the edges.";

// The size quoted must agree with size_of(); trimming 20 pixels at top and bottom leaves 600 of
// the 640 rows.
constexpr const char* kBannerText =
    "Make a wide 3:1 WEBSITE HERO BANNER (drawn at 1920 \u00D7 640; the top and bottom 20 pixels are trimmed). "
    "Compose it for this width from the start, never as a stretched or cropped poster: the characters toward the "
    "right half, the story's world extended across the width with coherent scenery and atmosphere. Keep the left 40% "
    "calmer and darker, with no faces in it: the exact title is set there afterwards. Keep every face inside the "
    "middle 80% of the height.";

using json::member;

// A token count: any JSON number; anything else counts 0.
double count(const json::Value* value) { return value && value->is_number() ? value->get<double>() : 0; }

// A member that is missing or not a string reads as empty, so refused() can compare codes without
// checking their type first.
std::string text_member(const json::Value* value, const char* key) {
  const json::Value* found = member(value, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Changes ASCII letters only: 'A' (65) becomes 'a' (97), while the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

// The match is exact and case-sensitive, so "Poster" ends in the failure branch.
void read_record(const json::Reader& r, Kind& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& text = r.value().get_ref<const std::string&>();
  if (text == "poster")
    out = Kind::Poster;
  else if (text == "banner")
    out = Kind::Banner;
  else
    r.fail(fmt::format("unknown variant `{}`, expected `poster` or `banner`", text));
}

void read_record(const json::Reader& r, Quality& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& text = r.value().get_ref<const std::string&>();
  if (text == "medium")
    out = Quality::Medium;
  else if (text == "high")
    out = Quality::High;
  else
    r.fail(fmt::format("unknown variant `{}`, expected `medium` or `high`", text));
}

// Whatever is not High counts as medium, here and in quality_of(); a third quality needs its own
// branch in both, or it is priced and drawn as medium.
std::string_view price_key(Quality quality) {
  return quality == Quality::High ? "openai_image_high" : "openai_image_medium";
}

void to_json(json::Ordered& j, const Drawn& drawn) { j = {{"png_b64", drawn.png_b64}, {"usd", drawn.usd}}; }

std::string brief(Kind kind, std::string_view title) {
  // Trimming first makes " Film " and "Film" give the same prompt, and so the same kept answer.
  const std::string_view trimmed = utf8::trim(title);
  std::string out = "Redesign the supplied reference artwork into polished cinematic key art.";
  if (!trimmed.empty())
    out += fmt::format(" The film is called \"{}\"; use that only for the mood, never write it.", trimmed);
  out += '\n';
  out += kind == Kind::Poster ? kPosterText : kBannerText;
  out +=
      "\nPreserve the recognizable main characters, their faces, costumes, props, setting, genre, mood and visual "
      "motifs from the reference, so a viewer knows it is the same film. Do not invent new main characters, and do "
      "not identify anyone."
      "\nStrong subject hierarchy, atmospheric depth, dramatic genre-appropriate lighting, refined colour grading, "
      "crisp detail."
      "\nDo not draw any text, letters, numbers, title, logo, watermark, border or placeholder text. Remove any text, "
      "logos and watermarks that are in the reference.";
  return out;
}

namespace {

const char* size_of(Kind kind) { return kind == Kind::Poster ? "1024x1536" : "1920x640"; }
const char* quality_of(Quality quality) { return quality == Quality::High ? "high" : "medium"; }

}  // namespace

// Never sent: it only identifies a drawing. The digest stands for the picture, so one changed byte
// in the JPEG gives another name. The output format is not part of it, so changing that in form()
// alone would leave the name as it was.
json::Value request_of(Kind kind, Quality quality, std::string_view title, std::string_view reference_jpeg) {
  return {{"engine", "openai_image"},
          {"model", kModel},
          {"prompt", brief(kind, title)},
          {"size", size_of(kind)},
          {"quality", quality_of(quality)},
          {"reference", digest::sha256_hex(reference_jpeg)}};
}

std::vector<http::Part> form(Kind kind, Quality quality, std::string_view title, std::string reference_jpeg) {
  http::Part image;
  // The brackets mark the field as a list, here holding a single picture.
  image.name = "image[]";
  image.data = std::move(reference_jpeg);
  image.filename = "reference.jpg";
  image.content_type = "image/jpeg";
  return {
      http::Part::field("model", kModel),
      http::Part::field("prompt", brief(kind, title)),
      http::Part::field("size", size_of(kind)),
      http::Part::field("quality", quality_of(quality)),
      http::Part::field("output_format", "png"),
      std::move(image),
  };
}

Drawn picture(const json::Value& reply) {
  const json::Value* data = member(&reply, "data");
  // The emptiness check has to come before front(), which is undefined on an empty array. Only the
  // first picture is read.
  const json::Value* b64 =
      data && data->is_array() && !data->empty() ? member(&data->front(), "b64_json") : nullptr;
  if (!b64 || !b64->is_string()) throw Error::message("OpenAI answered without a picture. Try again.");
  Drawn drawn{b64->get<std::string>(), 0};
  try {
    base64::decode(drawn.png_b64);  // only a check: the page gets the text as it came
  } catch (const Error& e) {
    throw Error::message(fmt::format("OpenAI's picture could not be read ({}). Try again.", e.text()));
  }

  const json::Value* usage = member(&reply, "usage");
  const json::Value* details = member(usage, "input_tokens_details");
  const double image_in = count(member(details, "image_tokens"));
  double text_in = count(member(details, "text_tokens"));
  // Without a usable breakdown the whole input count is charged at the text rate, rather than as
  // nothing.
  if (image_in + text_in == 0) text_in = count(member(usage, "input_tokens"));
  const double out = count(member(usage, "output_tokens"));
  // Rates are dollars per million tokens. With 1,000 image, 200 text and 5,000 output tokens:
  // (8,000 + 1,000 + 150,000) / 1,000,000 = 0.159 dollars. Missing counts add 0.
  drawn.usd = (image_in * 8 + text_in * 5 + out * 30) / 1'000'000;
  return drawn;
}

// The checks run from the specific to the general, and the first match words the error. A 401 is
// decided by status alone; a moderation block goes by its code, whatever the status.
Error refused(long status, std::string_view body) {
  // Not JSON reads as null, so only the status speaks.
  const json::Value value = json::parse_or_null(body);
  const json::Value* error = member(&value, "error");
  const std::string code = text_member(error, "code");
  const std::string message = text_member(error, "message");

  static constexpr std::array<std::string_view, 5> kOutOfCredit = {
      "insufficient_quota", "credit_balance_exhausted", "project_spend_limit_exceeded",
      "organization_spend_limit_exceeded", "organization_usage_limit_exceeded"};
  if (status == 401)
    return Error::message("OpenAI did not accept the key. Save a new one in Settings, then try again.");
  if (code == "moderation_blocked")
    return Error::message(
        "OpenAI's safety check refused this picture. Try another reference image, or change the title.");
  // The stem matches "verify", "verified" and "verification" in any letter case. Other 403 replies
  // fall through to the general message.
  if (status == 403 && lower(message).find("verif") != std::string::npos)
    return Error::message(fmt::format(
        "OpenAI asks this organization to be verified before it can use image models. Verify it at "
        "{}/settings/organization, then try again.",
        kAccountHost));
  // Must stay ahead of the plain 429 below, or a user without credit would be told to wait a
  // minute.
  if (status == 429 && std::find(kOutOfCredit.begin(), kOutOfCredit.end(), code) != kOutOfCredit.end())
    return Error::message(fmt::format(
        "The OpenAI account is out of credit or at its spending limit. Add credit at {}, then try again.",
        kAccountHost));
  if (status == 429) return Error::message("OpenAI is limiting requests right now. Wait a minute, then try again.");
  // A 500 with no readable body becomes "OpenAI answered 500 (no reason given). Try again."
  return Error::message(
      fmt::format("OpenAI answered {} ({}). Try again.", status, message.empty() ? "no reason given" : message));
}

namespace {

// Which answers are OpenAI's own: its error form, {"error": {"message": …}}.
const engines::Service& service() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation thread-safe.
  static const engines::Service words{
      "OpenAI",
      {},
      [](std::string_view body) { return engines::reason_at(body, {{"error", "message"}}); },
      false,
      [](std::string_view body) { return engines::said_at(body, {{"error", "message"}}).has_value(); },
  };
  return words;
}

// The body of a successful reply, or the failure in the words draw() uses.
std::string read(engines::Exchange sent) {
  // Both failures come without a response, so the cut-off case is tested first; otherwise it would
  // be reported as a failure to connect.
  if (!sent.response && sent.cut_off)
    throw Error::message(fmt::format("OpenAI's reply was cut off: {}. Try again.", sent.failure));
  if (!sent.response)
    throw Error::message(
        fmt::format("Could not reach OpenAI: {}. Check the connection, then try again.", sent.failure));
  if (!sent.response->ok()) throw refused(sent.response->status, sent.response->body);
  return std::move(sent.response->body);
}

}  // namespace

std::string edit(Kind kind, Quality quality, std::string_view title, std::string reference_jpeg,
                 const engines::Kept& kept, std::stop_token stop, keys::KeyStore& keys, const std::string& base,
                 std::chrono::milliseconds limit) {
  http::Request request(http::Method::Post, base + "/images/edits");
  request.headers.emplace_back("authorization", "Bearer " + key(keys));
  request.body = http::Body::form(form(kind, quality, title, std::move(reference_jpeg)));
  request.time_limit = limit;
  request.limits = engines::within_billed({});
  // A copy, because `kept` is const; the next line replaces any reader the caller had set with
  // this file's own.
  engines::Billed billed = kept.billed;
  billed.read = read;
  // The lambda holds its own copy of the request, picture included, so it does not depend on this
  // function's locals.
  return engines::ask_billed(service(), [request] { return engines::exchange(request, {}); }, kept.shelf, kept.name,
                             billed, engines::keep_of(kept), stop);
}

Drawn draw(Kind kind, Quality quality, std::string_view title, std::string reference_jpeg, const paid::Shelf& shelf,
           std::stop_token stop, keys::KeyStore& keys, const std::string& base, std::chrono::milliseconds limit) {
  // The name has to be worked out before the picture is moved into edit() below. The same kind,
  // quality, title and picture give the same name, which is how a repeated drawing finds its kept
  // answer.
  const std::string name = "poster-" + paid::key_of(request_of(kind, quality, title, reference_jpeg)) + ".json";
  const engines::Billed billed{"the picture", {}, engines::Told::ByAnswer};
  return picture(json::parse(edit(kind, quality, title, std::move(reference_jpeg), {shelf, name, billed}, stop, keys,
                                  base, limit)));
}

}  // namespace varnelle::openai_image
