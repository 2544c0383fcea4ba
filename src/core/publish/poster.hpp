// The Poster screen's work: pricing a drawing, drawing a poster or a banner
// from the film's artwork (the key and the cost checked before anything is
// sent, the answer kept until a picture made from it is saved), and saving a
// finished PNG where the page says.
// Each call blocks (ffmpeg, the provider, the file system); thread-safe.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/cost.hpp"
#include "core/engines/image/openai_image.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"

namespace varnelle::poster {

// What drawing `pictures` pictures of that quality costs; none without a price.
std::optional<cost::Estimate> quote(const Settings& settings, openai_image::Quality quality, std::uint32_t pictures);

// The artwork's first frame as one JPEG, each side at most 2048 pixels with
// its shape kept. "<path> could not be read as a picture." when ffmpeg makes
// no JPEG of it.
std::string reference(const std::filesystem::path& artwork);

// What the page asks for one drawing.
struct Request {
  std::filesystem::path image;
  openai_image::Kind kind = openai_image::Kind::Poster;
  openai_image::Quality quality = openai_image::Quality::Medium;
  std::string title;
  std::optional<double> confirmed_usd;
};

// The drawing a saved picture came from, as the page names it: {"image",
// "kind", "quality", "title"}.
void read_record(const json::Reader& r, Request& out);

// Checks the key, then loads the settings and checks the cost of one
// picture, then makes the reference, and only then draws: the provider's
// answer is kept (pictures.hpp) before it is read, and a drawing kept for the
// same request (the same kind, quality, brief and reference) is given back
// instead, until it is spent.
openai_image::Drawn draw(App& app, const Request& request, const std::string& base = openai_image::kBase);

// Spends the kept drawing of `drawn`, the request a saved picture was drawn
// for: asking again draws anew. Nothing when none is kept. Throws Error::io
// when the kept answer stays.
void spend(App& app, const Request& drawn);

// Writes `png` to `path` (a ".png" name that does not start with "." in an
// existing folder), replacing any file there; "That picture can not be saved
// here." for anything else.
void save(const std::filesystem::path& path, std::string_view png);

}  // namespace varnelle::poster
