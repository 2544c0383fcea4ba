/*
 * Makes key art for a film in two separate steps. plan_question() builds a request that shows
 * numbered frames, and plan_answer() turns the reply into frame positions and headline lines.
 * draw() then has chosen stills made into a picture: begin() starts a billed interaction and keeps
 * its first answer, finish() asks about it until it is no longer under way, and picture() takes
 * the image bytes out. Since the first answer is kept under a name derived from the request, a
 * later call can take up the same drawing without starting another.
 */
#include "core/engines/image/gemini_art.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/error.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "core/base64.hpp"
#include "platform/http.hpp"

namespace varnelle::gemini_art {
namespace {
using namespace std::chrono_literals;

constexpr const char* kModel = "gemini-nano-banana-2.1";

// The limit of 3 is repeated in plan_answer(), which drops whatever the model lists beyond it;
// change both together. "Best first" matters because the cut keeps the front of the list.
constexpr const char* kFrameTask =
    "1. Choose up to 3 frames for a YouTube thumbnail. Each must show a main character's face: large, sharp, lit, "
    "turned towards the camera, with a readable emotion, and no subtitle over the face. Prefer different characters "
    "(the male lead, the female lead). Never choose a frame without a face (a building, a landscape, a back, a "
    "crowd). Best first.";
// The two lines asked for here come back as "line1" and "line2", the names that the schema in
// plan_question() and the loop in plan_answer() both use.
constexpr const char* kHookTask =
    "2. Write the thumbnail's hook in Khmer: 2 lines, each 2 to 4 short words, as Khmer YouTube drama channels write "
    "them. It teases the story's twist or conflict and makes people curious; it is not the title translated. No "
    "quotation marks, no emoji, no full stop.";

constexpr const char* kCharacters =
    "Characters: use the people in the frames, and only them. Keep each one's face, age, skin, hair and costume the "
    "same, so a viewer knows them at once as the same person from the film. Do not invent new people, and never "
    "leave the people out: a picture with no face is wrong.";
// The free lower left third is where the headline is set after drawing, so it must agree with
// wherever those words are placed. The model itself is told by kNoText to draw none.
constexpr const char* kThumbnailLayout =
    "Layout: a 16:9 YouTube thumbnail in the style of the highest-click drama thumbnails. The faces are the picture: "
    "the lead character's head and shoulders fill the right half, from near the top edge to the bottom edge, face "
    "sharp, eyes to the viewer, emotion pushed further than in the frame (shock, fury, tears, a cold smile) but "
    "still that same person. If the frames show a second lead, put them on the left third, a little smaller, facing "
    "the first, in the opposite emotion: a clash the viewer reads in one glance. Leave the lower left third free of "
    "faces and detail: two lines of large words are set there afterwards.";
// Keeps faces away from the top and bottom because phones crop the banner to its middle strip; the
// calm centre is for the title.
constexpr const char* kBannerLayout =
    "Layout: a 16:9 YouTube channel banner. Only a wide strip across the middle is shown on phones, so every face "
    "sits inside the middle third of the height. Put the lead characters as large head-and-shoulders portraits on "
    "the left and on the right of that strip, facing inwards, and keep its centre darker and calm: a title is set "
    "there afterwards.";
constexpr const char* kLook =
    "Look: the people are cut out from the background, each with a thin bright glowing outline (white, or gold). "
    "Behind them a simple, strongly coloured background from the film's world, blurred, in one bold colour contrast "
    "(deep red against gold, or teal against orange), brighter behind the heads. Hard light on the edge of the "
    "faces, very high contrast, saturated colour, crisp detail that still reads when the picture is the size of a "
    "stamp. One story object from the frames may sit between them, glowing (a crown, a sword, a ring, fire).";
constexpr const char* kNoText =
    "Do not draw any text, letters, numbers, subtitles, logos, arrows, watermarks or borders. If a frame has "
    "subtitles on it, leave them out.";

using json::member;

bool is_text(const json::Value* value) { return value && value->is_string(); }

// False for a value without a "type" or with one that is not a string, so callers can test any
// element without checking its form first.
bool has_type(const json::Value& value, std::string_view type) {
  const json::Value* t = member(value, "type");
  return is_text(t) && t->get_ref<const std::string&>() == type;
}

// The first element of `type` in the content of the reply's "model_output"
// steps, in order; null when there is none.
const json::Value* first_output(const json::Value& reply, std::string_view type) {
  const json::Value* steps = member(reply, "steps");
  if (!steps || !steps->is_array()) return nullptr;
  for (const json::Value& step : *steps) {
    if (!has_type(step, "model_output")) continue;
    const json::Value* content = member(step, "content");
    if (!content || !content->is_array()) continue;
    for (const json::Value& element : *content)
      if (has_type(element, type)) return &element;
  }
  return nullptr;
}

// "5 minutes", "1 minute", "90 seconds", "0.2 seconds".
std::string duration_words(std::chrono::milliseconds d) {
  if (d.count() % 60000 == 0) return fmt::format("{} minute{}", d.count() / 60000, d.count() == 60000 ? "" : "s");
  return fmt::format("{:g} seconds", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// Only the two exact lowercase names are accepted. Both failure calls must throw, or `out` would
// keep its earlier value.
void read_record(const json::Reader& r, Kind& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& text = r.value().get_ref<const std::string&>();
  if (text == "thumbnail")
    out = Kind::Thumbnail;
  else if (text == "banner")
    out = Kind::Banner;
  else
    r.fail(fmt::format("unknown variant `{}`, expected `thumbnail` or `banner`", text));
}

void to_json(json::Ordered& j, const Plan& plan) { j = {{"frames", plan.frames}, {"headline", plan.headline}}; }

// Builds the request body only; sending it is the caller's part. The stills are labelled as JPEG
// without a check, so they must be JPEG bytes.
json::Value plan_question(std::string_view title, const std::vector<std::string>& lines, const Stills& stills) {
  const std::size_t n = stills.size();
  std::string question = fmt::format(
      "The {0} pictures below are frames from one drama film, numbered 1 to {0} in the order given. The film's "
      "title: \"{1}\".\nSome of its dialogue, for the story:\n",
      n, title);
  for (std::size_t i = 0; i < lines.size(); ++i) question += (i ? "\n" : "") + lines[i];
  question += fmt::format("\n\n{}\n{}", kFrameTask, kHookTask);

  json::Value parts = json::Value::array();
  parts.push_back({{"text", question}});
  // Each picture follows a text part with its number, counted from 1 as in the question, so the
  // model can name frames by number. plan_answer() turns those numbers back into positions from 0.
  for (std::size_t i = 0; i < n; ++i) {
    parts.push_back({{"text", fmt::format("Frame {}:", i + 1)}});
    parts.push_back({{"inlineData", {{"mimeType", "image/jpeg"}, {"data", base64::encode(stills[i])}}}});
  }
  // All three fields are required here, yet plan_answer() still checks each one, so a reply that
  // strays from the schema does not break it.
  const json::Value schema = {
      {"type", "object"},
      {"properties",
       {{"frames", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
        {"line1", {{"type", "string"}}},
        {"line2", {{"type", "string"}}}}},
      {"required", {"frames", "line1", "line2"}},
  };
  return {{"contents", json::Value::array({{{"role", "user"}, {"parts", parts}}})},
          {"generationConfig", {{"responseMimeType", "application/json"}, {"responseJsonSchema", schema}}}};
}

// `n` must be the number of stills shown in the question, since it bounds the frame numbers
// accepted. Unusable frame entries are skipped one by one; the answer as a whole fails only when
// it is not JSON or no frame is left.
Plan plan_answer(std::string_view answer, std::size_t n) {
  json::Value value;
  try {
    value = json::parse(utf8::trim(answer));
  } catch (const Error& e) {
    throw Error::message(
        fmt::format("Gemini's answer was not the JSON asked for ({}). Try again.", json::description(e)));
  }
  Plan plan;
  const json::Value* frames = member(value, "frames");
  if (frames && frames->is_array()) {
    // With n = 8, the list [3, 3, 0, 9, 5, 2.0] becomes positions [2, 4]: the second 3 repeats the
    // one before, 0 and 9 are out of range, and 2.0 is not an integer.
    for (const json::Value& k : *frames) {
      // Whole numbers as written: 2.0 and 2e0 are floating point and do not count.
      if (!k.is_number_integer() || (!k.is_number_unsigned() && k.get<std::int64_t>() < 1)) continue;
      // Negative numbers were skipped above, so reading the value as unsigned cannot wrap one into
      // a large number. The range check then comes before the narrowing to 32 bits.
      const auto number = k.get<std::uint64_t>();
      if (number < 1 || number > n) continue;
      const auto position = static_cast<std::uint32_t>(number - 1);
      if (!plan.frames.empty() && plan.frames.back() == position) continue;  // a repeat of the one before
      plan.frames.push_back(position);
    }
  }
  // Cut after filtering, so invalid or repeated entries do not use up one of the three places.
  if (plan.frames.size() > 3) plan.frames.resize(3);
  if (plan.frames.empty())
    throw Error::message(
        "Gemini found no clear face in the moments it was shown. Find the best moments again, or pick a close-up "
        "yourself.");
  // A missing, non-text or blank line is left out, so the headline may hold two, one or no lines;
  // unlike missing frames, that is no error.
  for (const char* key : {"line1", "line2"}) {
    const json::Value* line = member(value, key);
    if (!is_text(line)) continue;
    const std::string_view trimmed = utf8::trim(line->get_ref<const std::string&>());
    if (!trimmed.empty()) plan.headline.emplace_back(trimmed);
  }
  return plan;
}

// The kind decides the layout text and the image size, and everything else is the same for both.
// draw() also derives the kept answer's name from this body, so any change to the wording or the
// model gives a new name, and an answer kept under the old one is no longer found.
json::Value body(Kind kind, const Stills& stills) {
  const std::string prompt =
      fmt::format("The {} attached picture(s) are frames from one drama film. Make its YouTube key art.\n{}\n{}\n{}\n{}",
                  stills.size(), kCharacters, kind == Kind::Thumbnail ? kThumbnailLayout : kBannerLayout, kLook, kNoText);
  json::Value input = json::Value::array();
  input.push_back({{"type", "text"}, {"text", prompt}});
  for (const std::string& still : stills)
    input.push_back({{"type", "image"}, {"mime_type", "image/jpeg"}, {"data", base64::encode(still)}});
  return {{"model", kModel},
          {"input", input},
          {"response_format",
           {{"type", "image"},
            {"mime_type", "image/jpeg"},
            {"aspect_ratio", "16:9"},
            {"image_size", kind == Kind::Thumbnail ? "1K" : "2K"}}}};
}

// Looks for the image in "output_image" first and then among the "model_output" steps. If the
// first has no text in "data", the second is still tried.
std::string picture(const json::Value& reply) {
  const json::Value* data = nullptr;
  if (const json::Value* image = member(reply, "output_image"); image && is_text(member(*image, "data")))
    data = member(*image, "data");
  else if (const json::Value* element = first_output(reply, "image"); element && is_text(member(*element, "data")))
    data = member(*element, "data");

  if (data) {
    try {
      return base64::decode(data->get_ref<const std::string&>());
    } catch (const Error& e) {
      throw Error::message(fmt::format("Gemini's picture could not be read ({}). Try again.", e.text()));
    }
  }
  // Without an image, any text the model gave is used as the reason, sought in the same order:
  // "output_text", then the steps. It is cut to 200 characters so a long reply does not flood the
  // message.
  std::string reason = "no reason given";
  if (const json::Value* text = member(reply, "output_text"); is_text(text))
    reason = text->get<std::string>();
  else if (const json::Value* element = first_output(reply, "text"); element && is_text(member(*element, "text")))
    reason = member(*element, "text")->get<std::string>();
  throw Error::message(
      fmt::format("Gemini made no picture ({}). Try another moment.", engines::first_chars(reason, 200)));
}

// Returns as soon as the service has answered the request, which may be well before the picture is
// done; finish() does the waiting. The kept answer holds the interaction's id, and with that id
// the drawing can be asked about again.
json::Value begin(Kind kind, const Stills& stills, const engines::Endpoint& at, const engines::Kept& kept,
                  std::stop_token stop, const Limits& limits) {
  http::Request request(http::Method::Post, at.base + "/v1beta/interactions",
                        {{"x-goog-api-key", at.key}, {"content-type", "application/json"}},
                        http::Body::bytes(json::compact(body(kind, stills)), "application/json"));
  request.limits = engines::within_billed(limits.request);
  // The exchange gets an empty stop token, so a pause does not cut off a request that may be
  // billed; ask_billed() is given `stop` itself. Failing to write the answer does not end the
  // drawing, because the answer is still returned and can be followed.
  return json::parse(engines::ask_billed(
      gemini_stt::service(), [request] { return engines::exchange(request, {}); }, kept.shelf, kept.name,
      kept.billed,
      [shelf = kept.shelf, name = kept.name, what = kept.billed.what + " Gemini has begun drawing"](
          const std::string& answer) {
        try {
          shelf.keep(name, answer, what);
        } catch (const Error&) {
          // Held by the door, its note standing until it is written: the drawing goes on, and what
          // is still held at its end is told.
        }
      },
      stop));
}

namespace {

// Builds the free-standing GET that asks how an interaction is doing, under the limits of an
// ordinary request. An id that is absent or not text becomes an empty path segment.
http::Request look(const json::Value& reply, const engines::Endpoint& at, const Limits& limits) {
  const json::Value* id = member(reply, "id");
  http::Request ask(http::Method::Get, gemini_stt::interaction_address(at.base, is_text(id) ? id->get<std::string>() : ""),
                    {{"x-goog-api-key", at.key}});
  ask.limits = limits.request;
  return ask;
}

// Only "queued" and "in_progress" count as unfinished. Any other status, or none, ends the wait,
// and picture() then finds out whether there is an image.
bool under_way(const json::Value& reply) {
  const json::Value* status = member(reply, "status");
  if (!is_text(status)) return false;
  const auto& state = status->get_ref<const std::string&>();
  return state == "queued" || state == "in_progress";
}

}  // namespace

// A reply that is no longer under way already holds its outcome, so it counts as known without a
// request. Otherwise the service is asked once, and a lost connection or a 5xx still counts as
// known; only a 404 or 410 gives false.
bool still_known(const json::Value& reply, const engines::Endpoint& at, std::stop_token stop, const Limits& limits) {
  if (!under_way(reply)) return true;
  const engines::Exchange got = engines::exchange(look(reply, at, limits), stop);
  // Only the service's own word says it is gone; no answer proves nothing.
  return !got.response || (got.response->status != 404 && got.response->status != 410);
}

// A reply that is already finished is returned at once, with no request and no wait. A failed ask
// ends the call with its message, but the interaction stays with the service and can be asked
// about later.
json::Value finish(json::Value reply, const engines::Endpoint& at, std::stop_token stop,
                   const engines::Sleeper& sleep, const Limits& limits) {
  // A steady clock, so a change of the system time neither shortens nor stretches the limit. The
  // count starts with this call, so a drawing taken up again gets the full time anew.
  const auto began = std::chrono::steady_clock::now();  // the wait for this interaction
  while (under_way(reply)) {
    // An interaction that never finishes must not hold the screen for ever.
    const auto left = limits.drawing - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began);
    if (left <= 0ms)
      throw Error::message(fmt::format("Gemini did not finish the picture within {}. Try again, or try another moment.",
                                       duration_words(limits.drawing)));
    // The last wait is shortened to the time left. With a limit of 7 s and instant replies the
    // waits are 3, 3 and about 1 s, and one more ask follows before the limit is reported.
    sleep(std::min<std::chrono::milliseconds>(3s, left), stop);
    reply = gemini_stt::json(look(reply, at, limits), stop);
  }
  return reply;
}

std::string draw(Kind kind, const Stills& stills, const paid::Shelf& shelf, std::stop_token stop,
                 const engines::Sleeper& sleep, keys::KeyStore& keys, const std::string& public_base,
                 const Limits& limits) {
  const engines::Endpoint at = gemini_stt::endpoint(keys, public_base);
  // The same kind and the same stills in the same order lead to the same name, which is how an
  // interrupted drawing is found again. Another order or kind makes another body and so a new
  // request.
  const std::string name = "art-" + paid::key_of(body(kind, stills)) + "-begun.json";
  const engines::Billed billed{"the key art", {}, engines::Told::ByAnswer};
  // What is kept here is the first answer, not the finished picture: a repeated call asks again
  // about the interaction if that answer was still under way.
  return picture(finish(begin(kind, stills, at, {shelf, name, billed}, stop, limits), at, stop, sleep, limits));
}

}  // namespace varnelle::gemini_art
