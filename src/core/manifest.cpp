// TEMPORARY until the foundation layer lands on main.
#include "core/manifest.hpp"

#include <chrono>
#include <fstream>

#include "core/error.hpp"

namespace varnelle {
namespace {
constexpr std::string_view kNames[] = {"imported", "download", "transcribe", "translate",
                                       "voice",    "combine",  "split",      "publish"};
constexpr std::string_view kDisplay[] = {"Imported", "Download", "Transcribe", "Translate",
                                         "Voice",    "Combine",  "Split",      "Publish"};
}  // namespace

std::string_view tool_name(Tool tool) { return kNames[static_cast<int>(tool)]; }
std::string_view display_name(Tool tool) { return kDisplay[static_cast<int>(tool)]; }
Tool parse_tool(std::string_view name) {
  for (int i = 0; i < 8; ++i)
    if (kNames[i] == name) return static_cast<Tool>(i);
  throw Error::json("unknown variant `" + std::string(name) + "`");
}

void write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto tmp = target;
  tmp.replace_extension("tmp~");
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Error::io("could not write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) throw Error::io(ec);
}

std::uint64_t now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace varnelle
