/*
 * Derives file names from a track's name and recognises them again. beside() builds a neighbour's
 * path, and writes() tests a given name against what beside() builds, so a change to the naming
 * reaches both.
 */
#include "core/speech/track.hpp"

#include <algorithm>
#include <string>

#include "base/unicode.hpp"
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

bool writes(const std::filesystem::path& track, std::string_view name) {
  const std::string wanted = unicode::lower(name);
  const auto named = [&](const std::filesystem::path& file) { return unicode::lower(file.filename().string()) == wanted; };
  if (named(track) || named(beside(track, "voice-timing.json"))) return true;
  // Built with the suffix "S" alone, this is the start that speaker tracks share: film.km.wav
  // gives film.km.s once lowered.
  const std::string speaker = unicode::lower(beside(track, "S").filename().string());
  constexpr std::string_view kWav = ".wav";
  if (!wanted.starts_with(speaker) || !wanted.ends_with(kWav)) return false;
  // The start ends in "s", which ".wav" does not contain, so the two cannot overlap and the length
  // cannot wrap below zero.
  const std::string_view number =
      std::string_view(wanted).substr(speaker.size(), wanted.size() - speaker.size() - kWav.size());
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace varnelle::track
