// What a finished translation leaves beside its Khmer subtitle file: the
// translation state (which source it came from, each source cue as it was
// when translated, the lines that failed and those the user edited), the
// proposals of a shorter or closer run, and the film record of the run.
// All in ".work/translate" beside the Khmer file, written compact and whole
// (temporary file, then rename), so a reader sees the old file or the new.
// Thread-safe: no shared state; one job's task writes one Khmer file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/json.hpp"
#include "core/media/srt.hpp"

namespace varnelle::translate {

class Parts;

struct State {
  // The source's name when it lies beside the Khmer file, else its full
  // path; empty when none is recorded.
  std::filesystem::path source;
  std::map<std::uint32_t, srt::Cue> snapshot;  // each source cue as it was when translated
  std::map<std::uint32_t, std::string> failed;  // why the last translation of a cue failed
  std::set<std::uint32_t> edited;               // Khmer the user changed by hand
  // The failures that hand edits cover, each back in `failed` once its edit is undone.
  std::map<std::uint32_t, std::string> edited_failed;

  // The state of the Khmer file `km_srt`; empty when it is missing, damaged
  // or holds a key twice. Never fails.
  static State load(const std::filesystem::path& km_srt);
  // Writes the state, creating its folder. Throws Error::io or Error::json.
  void save(const std::filesystem::path& km_srt) const;
  // The source's path (a stored full path stays whole); none when empty.
  std::optional<std::filesystem::path> source_path(const std::filesystem::path& km_srt) const;

  bool operator==(const State&) const = default;
};

// The proposals of the last shorter or closer run of `km_srt`: compact, cue
// number → Khmer text.
std::filesystem::path proposals_file(const std::filesystem::path& km_srt);

// Compact {"source","snapshot","failed","edited","edited_failed"}; reading
// takes every key as optional, skips unknown keys, and also takes an array of
// those values (the last ones may be missing).
void to_json(json::Ordered& j, const State& state);
void read_record(const json::Reader& r, State& state);

// Records the Khmer file in the film's film.json, when its folder has one:
// tool translate, the source as input only when it lies in the same folder
// (with the hash the job read it with),
// and six settings (engine label, fit_length, from, glossary_terms, register,
// whole_scene). Throws the manifest's errors.
void record(const std::filesystem::path& km_srt, const std::filesystem::path& source, const Parts& parts);

}  // namespace varnelle::translate
