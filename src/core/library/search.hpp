// Library search: the words of a query in film titles and in the cues of
// every ".srt" file of every film folder, film by film (newest first), the
// title hit before the film's cue hits. No index: every search reads the
// manifests and subtitle files afresh. Never fails; blocking file work.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace varnelle::manifest {

struct Hit {
  std::filesystem::path dir;
  std::string title;
  std::optional<std::string> file;  // none for a title hit
  std::optional<std::uint32_t> n;
  std::optional<std::uint64_t> start_ms;
  std::string text;  // the title, or the cue's text
};

void to_json(json::Ordered& j, const Hit& hit);

// The most hits the page's search is given.
inline constexpr std::size_t kSearchLimit = 200;

// A text matches when, lowered, it holds every query word (lowered) as a
// substring. The search stops at the first matching cue that finds `limit`
// hits already; title hits are not held back by the limit.
std::vector<Hit> search(const std::filesystem::path& library, std::string_view query, std::size_t limit);

}  // namespace varnelle::manifest
