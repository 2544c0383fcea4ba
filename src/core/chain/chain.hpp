// A film's full dub on disk: the Chain record, saved pretty as
// ".work/chain.json" in the film folder and sent to the page compact.
// load() never fails; mark_interrupted() turns a full dub that was running
// when the app closed into one paused at the same step. A full dub's task
// holds a lock of its own while it runs, as a job does (jobs/hold.hpp), so no
// other studio sweeps or runs it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/jobs/job.hpp"

namespace varnelle::chain {

enum class Step { Transcribe, Translate, Voice, Combine };

struct Cost {
  double usd = 0;
  std::string sends;
  std::string basis;
};

struct Running { Step step; };
struct Paused { Step step; };
struct CheckSpeakers {};
struct ConfirmCost { Step step; Cost cost; };
struct Failed { Step step; std::string error; };
struct Done {};
using State = std::variant<Running, Paused, CheckSpeakers, ConfirmCost, Failed, Done>;

struct Chain {
  State state = Paused{Step::Transcribe};
  bool speakers_checked = false;
  std::map<Step, double> confirmed_usd;  // ordered by step: written in pipeline order
  std::uint64_t updated_at = 0;
};

// The record as chain.json holds it (pretty) and the page receives it (compact).
void to_json(json::Ordered& j, const Chain& chain);
void read_record(const json::Reader& r, Chain& out);

// Where a film keeps its full dub: ".work/chain.json" in the film folder.
std::filesystem::path file_of(const std::filesystem::path& film_dir);

// The film's saved full dub, or none when chain.json is missing or does not read.
std::optional<Chain> load(const std::filesystem::path& film_dir);

// Stamps updated_at with now, creates ".work" and writes chain.json atomically.
// Throws Error::io, and Error::message for an amount that is not a finite
// number, which the file cannot hold (it would no longer read): the file
// keeps what it held.
void save(const std::filesystem::path& film_dir, Chain& chain);

// Whether chain.json is there, readable or not.
bool stands(const std::filesystem::path& film_dir);

// save() for a full dub the user may stop at any moment: writes nothing and
// answers false when chain.json is gone, since a stop deleted it. The check
// and the write hold the lock discard() takes, so a stop is never written over.
bool save_standing(const std::filesystem::path& film_dir, Chain& chain);

// The stop: deletes chain.json; a file already gone is no error. Throws Error::io.
void discard(const std::filesystem::path& film_dir);

// What a full dub that runs in another process is refused with.
inline constexpr const char* kRunsElsewhere = "This full dub is running in another Varnelle window.";

// The file of the full dub's hold: ".work/chain.lock", beside chain.json.
std::filesystem::path hold_file(const std::filesystem::path& film_dir);

// The full dub's hold when nobody holds it now (".work" made when missing),
// else none. Its task holds it from before it starts until its last act.
// Throws Error::io.
std::optional<FileLock> take_hold(const std::filesystem::path& film_dir);

// Running at a step becomes paused at that step and is saved, unless another
// process holds the full dub; anything else, and every failure, is left as
// it is.
void mark_interrupted(const std::filesystem::path& film_dir);

// The saved job `id` of the film when its file reads and it is not done;
// none otherwise. Never fails.
std::optional<jobs::Job> unfinished(const std::filesystem::path& film_dir, const std::string& id);

// The path's last component as text; empty when there is none (a path that
// ends in "..") or it is not UTF-8.
std::string name(const std::filesystem::path& path);

// "transcribe", "translate", "voice" or "combine"; another text is refused.
const char* step_name(Step step);
void read_record(const json::Reader& r, Step& step);

}  // namespace varnelle::chain
