#include "core/speech/track.hpp"

#include <string>

#include "base/utf8.hpp"

namespace varnelle::track {

std::filesystem::path out_path(const std::filesystem::path& srt) {
  std::filesystem::path track = srt;
  return track.replace_extension("wav");
}

std::filesystem::path beside(const std::filesystem::path& track, std::string_view suffix) {
  std::string name = track.filename().string();
  if (name.empty() || !utf8::valid(name)) name = "out.wav";
  constexpr std::string_view kWav = ".wav";
  if (name.size() >= kWav.size() && name.compare(name.size() - kWav.size(), kWav.size(), kWav) == 0)
    name.resize(name.size() - kWav.size());
  name += '.';
  name += suffix;
  return track.parent_path() / name;
}

}  // namespace varnelle::track
