// TEMPORARY stand-ins for pieces that land on main soon (Tool, write_atomic,
// now, the record reader). Removed when main is merged.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace varnelle::manifest {

enum class Tool { Imported, Download, Transcribe, Translate, Voice, Combine, Split, Publish };
NLOHMANN_JSON_SERIALIZE_ENUM(Tool, {{Tool::Imported, "imported"}, {Tool::Download, "download"},
                                    {Tool::Transcribe, "transcribe"}, {Tool::Translate, "translate"},
                                    {Tool::Voice, "voice"}, {Tool::Combine, "combine"},
                                    {Tool::Split, "split"}, {Tool::Publish, "publish"}})

inline std::uint64_t now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

inline void write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp.replace_extension("tmp~");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Error::io(std::make_error_code(std::errc::io_error));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw Error::io(ec);
}

}  // namespace varnelle::manifest

namespace varnelle::manifest {
// Stand-in for the media probe (branch helpers).
inline nlohmann::ordered_json probe_facts(const std::filesystem::path&) { return nlohmann::ordered_json::object(); }
}  // namespace varnelle::manifest
