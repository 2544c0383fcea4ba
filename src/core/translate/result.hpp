// What a finished translation leaves beside its Khmer subtitle file: the
// translation state (which source it came from, each source cue as it was
// when translated, the lines that failed and those the user edited), the
// proposals of a shorter or closer run, and the film record of the run.
// All in ".work/translate" beside the Khmer file, written compact and whole
// (temporary file, then rename), so a reader sees the old file or the new.
// The Khmer file and its state change together through khmer_file.hpp.
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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

  // The state that goes with the Khmer file `km_srt` as it stands now (see
  // khmer_file.hpp); empty when the state file is missing, damaged or holds
  // a key twice. Never fails.
  static State load(const std::filesystem::path& km_srt);
  // The same for `khmer`, the Khmer file's bytes as a reader read them (none:
  // there was no file).
  static State load(const std::filesystem::path& km_srt, const std::optional<std::string>& khmer);
  // Writes the state as the one that goes with the Khmer file as it stands
  // now: a change of the state alone. Creates its folder. Throws Error::io or
  // Error::json.
  void save(const std::filesystem::path& km_srt) const;
  // Writes the state as the one that goes with `khmer`, the Khmer file's
  // bytes about to be written, keeping `before`, the state it replaces, as
  // the one that goes with the bytes `before_khmer` (none: no file), the
  // file as it stands until then. The first write of a change (khmer_file.hpp).
  // `with` are the files the change writes after the Khmer file, each with
  // its bytes (text), until the change is settled (unsettled()).
  void save_ahead(const std::filesystem::path& km_srt, std::string_view khmer, const State& before,
                  const std::optional<std::string>& before_khmer,
                  const std::map<std::filesystem::path, std::string>& with = {}) const;
  // The source's path (a stored full path stays whole); none when empty.
  std::optional<std::filesystem::path> source_path(const std::filesystem::path& km_srt) const;

  bool operator==(const State&) const = default;
};

// The proposals of the last shorter or closer run of `km_srt`: compact, cue
// number → Khmer text.
std::filesystem::path proposals_file(const std::filesystem::path& km_srt);

// The files that a change of the Khmer file `km_srt` writes after it
// (KhmerFile::write_with), each with the bytes the change gives it, as the
// state file names them until the change is settled; only while `khmer`, the
// Khmer file's bytes as a reader read them (none: no file), are those the
// change wrote, and empty otherwise. Never fails.
std::map<std::filesystem::path, std::string> unsettled(const std::filesystem::path& km_srt,
                                                       const std::optional<std::string>& khmer);

// Whether the state file of `km_srt` names a change of its Khmer file from
// the bytes with SHA-256 `from` to those with SHA-256 `to`. Never fails.
bool changed_from(const std::filesystem::path& km_srt, std::string_view from, std::string_view to);

// Compact {"source","snapshot","failed","edited","edited_failed"}; reading
// takes every key as optional, skips unknown keys, and also takes an array of
// those values (the last ones may be missing). The state file adds "khmer",
// the SHA-256 of the Khmer file the state goes with ("" for none), and, while
// a change is under way, "before": the state it replaces, with its "khmer",
// and "with": the files it writes after the Khmer file, by path from the
// Khmer file's folder, with their text.
void to_json(json::Ordered& j, const State& state);
void read_record(const json::Reader& r, State& state);

// Records the Khmer file in the film's film.json, when its folder has one:
// tool translate, the source as input only when it lies in the same folder
// (with the hash the job read it with),
// and six settings (engine label, fit_length, from, glossary_terms, register,
// whole_scene). Throws the manifest's errors.
void record(const std::filesystem::path& km_srt, const std::filesystem::path& source, const Parts& parts);

}  // namespace varnelle::translate
