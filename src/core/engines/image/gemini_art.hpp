// Key art from a film's own pictures, in two Gemini exchanges:
// - plan(): Gemini is shown numbered stills of the film's best moments with
//   some of its dialogue, and answers which of them show a main character's
//   face best, with a two-line hook in Khmer;
// - draw(): the chosen stills go to the image model with a layout and a look,
//   as an interaction polled every 3 s until it has finished (or until a
//   time limit, 5 minutes unless a caller sets another), and the finished
//   picture comes back as JPEG bytes.
// Every request has the connect and stall limits of a call the user waits
// for, and every wait ends at once on a stop.
// The caller has checked the key and the cost. The billed request goes
// through the door (engines/billed.hpp), noted and kept where the caller
// says; no other state. No message carries the key or the request's address.
// Thread-safe: calls share nothing.
#pragma once
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/gemini.hpp"
#include "core/engines/gemini_client.hpp"
#include "core/keys.hpp"
#include "platform/http.hpp"

namespace varnelle::gemini_art {

enum class Kind { Thumbnail, Banner };
void read_record(const json::Reader& r, Kind& out);

// Gemini's frame choice: positions in the list of stills shown, from 0, best
// first (one to three), and the hook's lines (none to two, trimmed, not empty).
struct Plan {
  std::vector<std::uint32_t> frames;
  std::vector<std::string> headline;
};
void to_json(json::Ordered& j, const Plan& plan);

// A still is the bytes of one JPEG.
using Stills = std::vector<std::string>;

// The body of the frame-choice request.
json::Value plan_question(std::string_view title, const std::vector<std::string>& lines, const Stills& stills);
// The frame choice in Gemini's answer to a question about `n` stills.
Plan plan_answer(std::string_view answer, std::size_t n);

// How long a drawing may take: each request's limits, and the whole wait for
// the interaction to finish.
struct Limits {
  http::Limits request = engines::kAnswerLimits;
  std::chrono::milliseconds drawing = std::chrono::minutes(5);
};

// The body of the picture request.
json::Value body(Kind kind, const Stills& stills);
// The picture's bytes in the interaction's final reply.
std::string picture(const json::Value& reply);
// The steps of a drawing, for a caller that keeps what Gemini answers:
// - begin(): asks for the picture through the door, noted and kept as
//   `kept` says (an answer kept there already is given back unasked); the
//   first reply names the interaction, which Gemini bills from then on;
// - finish(): polls the interaction of `reply` every 3 s while it is queued
//   or in progress, and answers its final reply. One still unfinished
//   `limits.drawing` after the wait began is "Gemini did not finish the
//   picture within {}. Try again, or try another moment."; nothing is sent
//   to stop it;
// - still_known(): false only when Gemini answers a look at the unfinished
//   interaction of `reply` with 404 or 410 (it no longer has it); any other
//   answer, or none, says nothing against it.
json::Value begin(Kind kind, const Stills& stills, const engines::Endpoint& at, const engines::Kept& kept,
                  std::stop_token stop = {}, const Limits& limits = {});
json::Value finish(json::Value reply, const engines::Endpoint& at, std::stop_token stop = {},
                   const engines::Sleeper& sleep = engines::real_sleeper(), const Limits& limits = {});
bool still_known(const json::Value& reply, const engines::Endpoint& at, std::stop_token stop = {},
                 const Limits& limits = {});

// Draws one picture: picture() of finish() of begin(), its first reply kept
// on `shelf`, at the interactions service at VARNELLE_GEMINI_STT_URL when it
// is set (with the placeholder key), else at `public_base` with the saved key.
std::string draw(Kind kind, const Stills& stills, const paid::Shelf& shelf, std::stop_token stop = {},
                 const engines::Sleeper& sleep = engines::real_sleeper(), keys::KeyStore& keys = keys::shared(),
                 const std::string& public_base = gemini_stt::kPublicBase, const Limits& limits = {});

}  // namespace varnelle::gemini_art
