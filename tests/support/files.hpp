// Test support: small file helpers for tests that build film folders by hand.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varnelle::testing {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace varnelle::testing
