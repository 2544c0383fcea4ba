// The key-art panel of the Combine screen: pricing one picture, asking Gemini
// which of the film's best moments show a main character's face (with a hook
// in Khmer), and drawing a thumbnail or a banner from the chosen moments.
// The key, the cost and the stills are checked before anything is sent.
// Gemini's answers are kept (pictures.hpp) before they are read: a frame
// choice answers its question for good (the same stills, title, lines and
// model get it back free), and a drawing, with the interaction it began, is
// given back for the same stills and kind until a cover made from it is saved.
// Once asked, each goes on after the screen that asked has closed.
// Each call blocks (ffmpeg, Gemini); thread-safe, no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/cost.hpp"
#include "core/engines/image/gemini_art.hpp"

namespace varnelle::key_art {

// The price of one picture (the frame choice and the drawing alike).
std::optional<cost::Estimate> quote(const Settings& settings);

// The gate: a saved Gemini key, then the cost of one picture unless an
// amount was confirmed.
void may_spend(const Settings& settings, keys::KeyStore& keys, bool confirmed);

// What the page asks for a frame choice.
struct PlanRequest {
  std::filesystem::path video;
  std::vector<std::uint64_t> at_ms;
  std::string title;
  std::optional<std::filesystem::path> subs;
  std::optional<double> confirmed_usd;
};

// Stills of the first 12 moments (fitted into 512 pixels) and the first 40
// cue texts of `subs` (none when it cannot be read), sent to the content
// service at `base`. The positions count in the order of `at_ms`. `stop`
// (the screen closed) ends it with Error::paused() until the question is
// asked: the answer is billed, so from then on only `quit` (the app closing)
// ends the wait, and the next ask of the same question gets the answer free.
gemini_art::Plan plan(App& app, const PlanRequest& request, const std::string& base = gemini::base(),
                      std::stop_token stop = {}, std::stop_token quit = {});

// What the page asks for a drawing.
struct DrawRequest {
  std::filesystem::path video;
  std::vector<std::uint64_t> at_ms;
  gemini_art::Kind kind = gemini_art::Kind::Thumbnail;
  std::optional<double> confirmed_usd;
};

// The picture's JPEG, drawn from stills of the first 3 moments (fitted into
// 1024 pixels). `stop` (the screen closed) ends it with Error::paused() until
// the drawing is asked for: the interaction that request creates is billed,
// so from then on only `quit` (the app closing) ends the wait for Gemini, and
// the next ask of the same drawing waits on that interaction again.
std::string draw(App& app, const DrawRequest& request, const engines::Sleeper& sleep = engines::real_sleeper(),
                 std::stop_token stop = {}, std::stop_token quit = {});

// Spends the kept drawing of `drawn`, the request a saved cover was drawn
// for: asking again draws anew. Nothing when none is kept. Throws Error::io
// when a kept answer stays.
void spend(App& app, const DrawRequest& drawn);

// The drawing a saved cover came from, as the page names it: {"video",
// "atMs", "kind"}.
void read_record(const json::Reader& r, DrawRequest& out);

}  // namespace varnelle::key_art
