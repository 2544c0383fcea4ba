// The kinds of tool that make film files (and of job), the one atomic file
// writer, and the clock of every stored time.
// Thread-safe: write_atomic serialises writers that share a temporary file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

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

// The temporary sibling of an atomic write: the last extension replaced by
// "tmp~" ("settings.json" → "settings.tmp~", "notes" → "notes.tmp~",
// ".env" → ".env.tmp~").
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling, then renames it onto `target`, so
// a reader sees the old file or the new one, never part of one. Creates no
// folder. Writers that share a temporary file (one target, or a.json and
// a.srt) take turns. Throws Error::io.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Whole unix seconds; 0 for a clock set before 1970.
std::uint64_t now();

}  // namespace varnelle
