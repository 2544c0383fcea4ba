// Test support for the translation job: source subtitle files with chosen
// pauses, replay files for the test replay translator, and settings.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
