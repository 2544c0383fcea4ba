// The kinds of tool that make film files, and with the same values the kinds
// of job: their names in files and replies and their names in messages.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace varnelle {

// The kind of tool that made a file, and with the same values a job's kind.
enum class Tool : std::uint8_t { Imported, Download, Transcribe, Translate, Voice, Combine, Split, Publish };

// "transcribe"; the form in files and replies.
std::string_view tool_name(Tool tool);
// "Transcribe"; the form inside messages.
std::string_view tool_display(Tool tool);

void read_record(const json::Reader& r, Tool& out);
void to_json(json::Ordered& j, Tool tool);
void to_json(json::Value& j, Tool tool);

}  // namespace varnelle
