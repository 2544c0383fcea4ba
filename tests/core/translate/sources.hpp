// Test support for the translation job: source subtitle files with chosen
// pauses, replay files for the test replay translator, and settings.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/media/srt.hpp"
#include "core/translate/plan.hpp"
#include "support/files.hpp"

namespace varnelle::translate::testing {

// `count` cues numbered from 1, each 2 s long, with `gap(i)` ms of pause
// before cue index i (i ≥ 1), 100 ms unless said; speaker 1 on odd numbers.
inline std::vector<srt::Cue> cues(std::size_t count, const std::function<std::int64_t(std::size_t)>& gap = {}) {
  std::vector<srt::Cue> out;
  std::int64_t at = 1000;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) at += gap ? gap(i) : 100;
    const auto n = static_cast<std::uint32_t>(i + 1);
    out.push_back({n, static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(at + 2000),
                   n % 2 ? std::optional<std::uint8_t>(1) : std::nullopt, "Line " + std::to_string(n)});
    at += 2000;
  }
  return out;
}

// Cues numbered as given, in that order, each 2 s long after 100 ms of
// pause, with the text "Line <position from 1>".
inline std::vector<srt::Cue> numbered(const std::vector<std::uint32_t>& numbers) {
  std::vector<srt::Cue> out;
  std::uint64_t at = 1000;
  for (std::uint32_t n : numbers) {
    out.push_back({n, at, at + 2000, std::nullopt, "Line " + std::to_string(out.size() + 1)});
    at += 2100;
  }
  return out;
}

inline std::vector<std::uint32_t> from_to(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

// Sources whose cues share numbers, and how the refusal names them.
struct SharedNumbers {
  const char* name;
  std::vector<std::uint32_t> numbers;
  std::string named;
};
inline std::vector<SharedNumbers> shared_numbers() {
  std::vector<std::uint32_t> joined = from_to(1, 50), tail = from_to(1, 10);
  joined.insert(joined.end(), tail.begin(), tail.end());
  return {
      {"two files joined: 1-50, then 1-10", joined, "1\u201310"},
      {"a number repeated inside one batch", {1, 2, 3, 2, 4}, "2"},
      {"more repeats than are named", {1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11}, "1, 3, 5, 7, 9, \u2026"},
  };
}
inline std::string refusal(const std::string& file, const std::string& named) {
  return file + " has more than one cue numbered " + named +
         ", so its lines cannot be told apart. Renumber its cues 1, 2, 3, \u2026 in a subtitle editor, then start "
         "again.";
}

inline std::vector<std::size_t> sizes(const std::vector<Batch>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

// A replay file answering `km` by cue number.
inline std::filesystem::path replay(const std::filesystem::path& file, const std::map<std::uint32_t, std::string>& km) {
  json::Value j = json::Value::object();
  for (const auto& [n, text] : km) j[std::to_string(n)] = text;
  varnelle::testing::write_text(file, json::compact(j));
  return file;
}

inline Options options(bool fit_length = false, bool whole_scene = false) {
  return {"en", translator::Register::Spoken, fit_length, whole_scene};
}

}  // namespace varnelle::translate::testing
