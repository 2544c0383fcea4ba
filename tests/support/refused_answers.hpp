// Test support: a disk that takes a billed call's small note but refuses its
// answer, as a full disk does for a file bigger than the room left. Called
// while the service works on the request (its note is written by then), it
// blocks the temporary file of each answer noted as asked on `shelf`, and
// of the answers the note names as its finished form.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnelle::testing {

inline void refuse_noted_answers(const std::filesystem::path& shelf) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(shelf, ec)) {
    const std::string note = entry.path().filename().string();
    if (!note.ends_with(".json.asked")) continue;
    std::vector<std::string> names{note.substr(0, note.size() - std::string(".asked").size())};
    std::ifstream lines(entry.path());
    std::string line;
    for (bool first = true; std::getline(lines, line); first = false)
      if (!first) names.push_back(line);
    for (const std::string& name : names)
      if (name.ends_with(".json"))
        std::filesystem::create_directories(shelf / (name.substr(0, name.size() - 5) + ".tmp~") / "in the way", ec);
  }
}

// Room again: the blocks refuse_noted_answers() made on `shelf` go.
inline void make_room(const std::filesystem::path& shelf) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(shelf, ec))
    if (entry.is_directory(ec) && entry.path().filename().string().ends_with(".tmp~"))
      std::filesystem::remove_all(entry.path(), ec);
}

}  // namespace varnelle::testing
