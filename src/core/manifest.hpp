// TEMPORARY until the foundation layer lands on main: the pieces of the
// manifest module the job engine uses. Replaced by main's file on merge.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnelle {

enum class Tool { Imported, Download, Transcribe, Translate, Voice, Combine, Split, Publish };

std::string_view tool_name(Tool tool);
std::string_view display_name(Tool tool);
Tool parse_tool(std::string_view name);  // throws Error::json

void write_atomic(const std::filesystem::path& target, std::string_view bytes);
std::uint64_t now();

}  // namespace varnelle
