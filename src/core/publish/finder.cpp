#include "core/publish/finder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/error.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "core/combine/episodes.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

// "Title ep-01.mp4": the stem, once trailing digits are gone, ends in " ep-".
bool is_episode(const fs::path& path) {
  if (path.extension() != ".mp4") return false;
  const std::string stem = path.stem().string();
  if (!utf8::valid(stem)) return false;
  std::string_view rest = stem;
  while (!rest.empty() && rest.back() >= '0' && rest.back() <= '9') rest.remove_suffix(1);
  return rest.ends_with(" ep-");
}

// The episode files among `entries`, sorted by name.
std::vector<fs::path> episodes_in(std::vector<fs::path> entries) {
  std::erase_if(entries, [](const fs::path& entry) { return !is_episode(entry); });
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

void to_json(json::Ordered& j, const Found& found) {
  json::Ordered episodes = json::Ordered::array();
  for (const fs::path& p : found.episodes) episodes.push_back(json::path_text(p));
  j = {{"episodes", episodes}, {"banner", json::path_or_null(found.banner)}};
}

Found found(const fs::path& dir, std::string_view stem) {
  Found out;
  out.episodes = episodes_in(list_folder(dir));
  // The episode cutter writes into "episodes" beside the film; a film not cut
  // yet has none. A cut stopped while it was put in place is finished first,
  // so the episodes found are all of one cut.
  combine::finish_cut(dir / "episodes");
  const auto cuts = episodes_in(list_folder_or_empty(dir / "episodes"));
  out.episodes.insert(out.episodes.end(), cuts.begin(), cuts.end());
  for (const char* word : {"banner", "thumbnail", "source-thumbnail"}) {
    const fs::path candidate = dir / fmt::format("{}.{}.jpg", stem, word);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      out.banner = candidate;
      break;
    }
  }
  return out;
}

std::string tint_of(std::string_view rgb) {
  struct Sector {
    double weight = 0, r = 0, g = 0, b = 0;
  };
  std::array<Sector, 12> sectors{};
  for (std::size_t i = 0; i + 3 <= rgb.size(); i += 3) {
    const int r = static_cast<unsigned char>(rgb[i]);
    const int g = static_cast<unsigned char>(rgb[i + 1]);
    const int b = static_cast<unsigned char>(rgb[i + 2]);
    const int max = std::max({r, g, b});
    const int c = max - std::min({r, g, b});
    if (c < 24) continue;  // greys and near-greys do not vote
    // Hue in sixths of the circle; a maximum shared with red takes red's formula.
    double h;
    if (max == r)
      h = std::fmod(static_cast<double>(g - b) / c + 6, 6);
    else if (max == g)
      h = static_cast<double>(b - r) / c + 2;
    else
      h = static_cast<double>(r - g) / c + 4;
    Sector& s = sectors[static_cast<std::size_t>(2 * h) % 12];
    const double w = static_cast<double>(c) * c;
    s.weight += w;
    s.r += w * r;
    s.g += w * g;
    s.b += w * b;
  }
  // The first of equal weights wins: the lower sector.
  const Sector& best = *std::max_element(sectors.begin(), sectors.end(),
                                         [](const Sector& a, const Sector& b) { return a.weight < b.weight; });
  if (best.weight == 0) return "#808080";
  const auto channel = [&](double sum) { return std::min(255L, std::lround(sum / best.weight)); };
  return fmt::format("#{:02x}{:02x}{:02x}", channel(best.r), channel(best.g), channel(best.b));
}

std::string tint(const fs::path& picture) {
  const process::Output out = ffmpeg::run({
      .args = {"-v", "error", "-i", picture.string(), "-frames:v", "1", "-vf", "scale=24:36", "-f", "rawvideo",
               "-pix_fmt", "rgb24", "-"},
      .raw_out = true,
  });
  if (out.out.empty()) throw Error::failed("ffmpeg", std::string(utf8::trim_ascii(out.err)));
  return tint_of(out.out);
}

}  // namespace varnelle::publish
