/*
 * Turns a film's artwork into a poster or banner through the image provider, and writes finished
 * PNGs. A drawing passes from the artwork to a reduced JPEG, then to a name derived from that JPEG
 * and the request, under which the provider's answer is kept on a shelf. Spending a drawing
 * recomputes that name from the artwork, so both paths must build the JPEG and the name in the
 * same way.
 */
#include "core/publish/poster.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/publish/pictures.hpp"

namespace varnelle::poster {
namespace fs = std::filesystem;

std::optional<cost::Estimate> quote(const Settings& settings, openai_image::Quality quality, std::uint32_t pictures) {
  return cost::estimate(settings, openai_image::price_key(quality), static_cast<double>(pictures));
}

std::string reference(const fs::path& artwork) {
  process::Output out;
  try {
    // The quotes keep the commas inside min() from ending the filter. Taking the smaller of 2048
    // and the real side means small artwork is not enlarged: 4000x3000 becomes 2048x1536, while
    // 800x600 stays as it is.
    out = ffmpeg::run({
        .args = {"-v", "error", "-i", artwork.string(), "-frames:v", "1", "-vf",
                 "scale='min(2048,iw)':'min(2048,ih)':force_original_aspect_ratio=decrease", "-c:v", "mjpeg", "-q:v",
                 "3", "-f", "image2pipe", "-"},
        .raw_out = true,
    });
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Failed) throw;  // no ffmpeg, or one that cannot start
  }
  // A failed ffmpeg run leaves `out` empty and is refused here too. FF D8 opens every JPEG; the
  // casts matter because a signed char holding 0xFF would compare as -1.
  if (out.out.size() < 2 || static_cast<unsigned char>(out.out[0]) != 0xFF ||
      static_cast<unsigned char>(out.out[1]) != 0xD8)
    throw Error::message(fmt::format("{} could not be read as a picture.", artwork.string()));
  return std::move(out.out);
}

// `confirmed_usd` is not read and keeps its value; kept_name() does not use it, so a record is
// enough for spend().
void read_record(const json::Reader& r, Request& out) {
  r.expect_object("struct Drawing");
  out.image = r.get<fs::path>("image");
  out.kind = r.get<openai_image::Kind>("kind");
  out.quality = r.get<openai_image::Quality>("quality");
  out.title = r.get<std::string>("title");
}

namespace {

// The name of the provider's answer to `request` drawn from `reference`.
std::string kept_name(const Request& request, std::string_view reference) {
  return "poster-" +
         paid::key_of(openai_image::request_of(request.kind, request.quality, request.title, reference)) + ".json";
}

}  // namespace

openai_image::Drawn draw(App& app, const Request& request, const std::string& base) {
  constexpr const char* kNoKey = "Add your OpenAI key first, in Settings.";
  // The key is asked before the settings are read: without it nothing else matters.
  if (!app.keys.is_set(keys::KeyId::OpenAi)) throw Error::message(kNoKey);
  cost::check_picture(varnelle::settings(app), app.keys, keys::KeyId::OpenAi, kNoKey,
                      openai_image::price_key(request.quality), request.confirmed_usd.has_value());
  std::string jpeg = reference(request.image);
  const paid::Shelf shelf = pictures::shelf_for(app, request.image);
  // Named before edit() below takes the JPEG's bytes by move.
  const std::string name = kept_name(request, jpeg);
  const engines::Billed billed{
      fmt::format("the {} drawn from {}", request.kind == openai_image::Kind::Banner ? "banner" : "poster",
                  request.image.filename().string()),
      {},
      engines::Told::ByAnswer};
  const std::string answer =
      openai_image::edit(request.kind, request.quality, request.title, std::move(jpeg), {shelf, name, billed}, {},
                         app.keys, base);
  return shelf.read_or_forget(name, answer, [](const std::string& a) { return openai_image::picture(json::parse(a)); });
}

void spend(App& app, const Request& drawn) {
  std::string jpeg;
  try {
    jpeg = reference(drawn.image);
  } catch (const Error&) {
    return;  // the artwork is gone: no request can ask for its drawing again
  }
  // Outside the try, so a failure to forget the answer reaches the caller.
  pictures::shelf_for(app, drawn.image).forget(kept_name(drawn, jpeg));
}

void save(const fs::path& path, std::string_view png) {
  const std::string name = path.filename().string();
  std::error_code ec;
  // The order matters: the size is checked before the signature is compared, and the error_code
  // overload makes a folder that cannot be examined count as unfit instead of throwing. A bare
  // "a.png" has no parent path and is refused, as is "a.PNG".
  const bool fits = path.extension() == ".png" && !name.empty() && utf8::valid(name) && name.front() != '.' &&
                    path.has_parent_path() && fs::is_directory(path.parent_path(), ec) && png.size() > 3 &&
                    png.substr(0, 4) == "\x89PNG";
  if (!fits) throw Error::message("That picture can not be saved here.");
  write_atomic(path, png);
}

}  // namespace varnelle::poster
