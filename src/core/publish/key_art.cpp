#include "core/publish/key_art.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "core/combine/frames.hpp"
#include "core/media/srt.hpp"

namespace varnelle::key_art {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPriceKey = "gemini_art";

// Stills of the first `count` moments, one ffmpeg run after another; the
// first that fails ends the work before anything is sent.
gemini_art::Stills stills(const fs::path& video, const std::vector<std::uint64_t>& at_ms, std::size_t count,
                          std::uint32_t size) {
  gemini_art::Stills out;
  for (std::size_t i = 0; i < std::min(count, at_ms.size()); ++i) out.push_back(combine::still(video, at_ms[i], size));
  return out;
}

// The first 40 cue texts; a file that cannot be read gives none.
std::vector<std::string> dialogue(const std::optional<fs::path>& subs) {
  std::vector<std::string> lines;
  if (!subs) return lines;
  try {
    for (const srt::Cue& cue : srt::read_file(*subs)) {
      if (lines.size() == 40) break;
      lines.push_back(cue.text);
    }
  } catch (const Error&) {
    // The question is asked without dialogue: it only helps Gemini with the story.
  }
  return lines;
}

}  // namespace

std::optional<cost::Estimate> quote(const Settings& settings) { return cost::estimate(settings, kPriceKey, 1); }

void may_spend(const Settings& settings, keys::KeyStore& keys, bool confirmed) {
  cost::check_picture(settings, keys, keys::KeyId::Gemini, "Add your Gemini key first, in Settings.", kPriceKey,
                      confirmed);
}

gemini_art::Plan plan(App& app, const PlanRequest& request, const std::string& base, std::stop_token stop) {
  const Settings settings = varnelle::settings(app);
  may_spend(settings, app.keys, request.confirmed_usd.has_value());
  const gemini_art::Stills shown = stills(request.video, request.at_ms, 12, 512);
  return gemini_art::plan(settings.gemini_model, request.title, dialogue(request.subs), shown, std::move(stop), app.keys,
                          base);
}

std::string draw(App& app, const DrawRequest& request, const engines::Sleeper& sleep, std::stop_token stop,
                 std::stop_token quit) {
  may_spend(varnelle::settings(app), app.keys, request.confirmed_usd.has_value());
  if (request.at_ms.empty()) throw Error::message("Pick a moment with the character in it first.");
  const gemini_art::Stills shown = stills(request.video, request.at_ms, 3, 1024);
  if (stop.stop_requested()) throw Error::paused();
  return gemini_art::draw(request.kind, shown, std::move(quit), sleep, app.keys);
}

}  // namespace varnelle::key_art
