/*
 * Turns Tool values into their names and back through one table. Writing picks the row by the
 * enumerator's number, while reading searches the rows for an exact, case-sensitive match and
 * fails through the reader when none fits.
 */
#include "core/tool.hpp"

#include <array>
#include <fmt/format.h>

namespace varnelle {
namespace {

struct ToolName {
  Tool tool;
  std::string_view name;
  std::string_view display;
};

// Rows must stand in the order of the Tool enumerators, since the lookups index by value:
// Tool::Translate is 3 and takes the fourth row. A new tool needs its row here and its name in the
// message of read_record.
constexpr std::array<ToolName, 8> kTools{{
    {Tool::Imported, "imported", "Imported"},
    {Tool::Download, "download", "Download"},
    {Tool::Transcribe, "transcribe", "Transcribe"},
    {Tool::Translate, "translate", "Translate"},
    {Tool::Voice, "voice", "Voice"},
    {Tool::Combine, "combine", "Combine"},
    {Tool::Split, "split", "Split"},
    {Tool::Publish, "publish", "Publish"},
}};

}  // namespace

std::string_view tool_name(Tool tool) { return kTools[static_cast<std::size_t>(tool)].name; }
std::string_view tool_display(Tool tool) { return kTools[static_cast<std::size_t>(tool)].display; }

void read_record(const json::Reader& r, Tool& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& s = r.value().get_ref<const std::string&>();
  for (const auto& t : kTools) {
    if (t.name == s) {
      out = t.tool;
      return;
    }
  }
  r.fail(fmt::format("unknown variant `{}`, expected one of `imported`, `download`, `transcribe`, `translate`, "
                     "`voice`, `combine`, `split`, `publish`",
                     s));
}

void to_json(json::Ordered& j, Tool tool) { j = std::string(tool_name(tool)); }
void to_json(json::Value& j, Tool tool) { j = std::string(tool_name(tool)); }

}  // namespace varnelle
