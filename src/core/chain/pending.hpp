// What the full dub reads from a film folder and the ways its record
// changes: each step's output file, the first step whose output is missing or
// out of date (the full dub keeps no list of finished steps), a new state
// settled by the full-dub task, the user's answers, and the wording of how a
// price was worked out.
// Blocking file work; no shared state. Nothing here locks chain.json: the
// atomic writer gives readers the old record or the new one.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/chain/chain.hpp"
#include "core/cost.hpp"
#include "core/library/manifest.hpp"
#include "core/transcribe/job.hpp"

namespace varnelle::chain {

// The step's output in the film folder: the source subtitle file that
// translation would read (none when neither "<stem>.en.srt" nor
// "<stem>.zh.srt" exists), "<stem>.km.srt", "<stem>.km.wav", "<stem>.km.mp4".
std::optional<std::filesystem::path> output(const manifest::Film& film, Step step);

// The folder whose ".work" holds a step's job, and the job's id, as the full
// dub names them; none where the step has no input to name it by (no media
// file to transcribe, no source subtitles to translate).
struct StepJob {
  std::filesystem::path dir;
  std::string id;
};
std::optional<StepJob> step_job(const manifest::Film& film, Step step);

// The transcript the full dub asks for: "<stem>.<lang>.srt" in the film folder.
transcribe::Out transcript_out(const manifest::Film& film);

// The first step, in pipeline order, whose output is missing from the
// folder's listing or has stale inputs, or whose job is saved unfinished;
// none when all four are current. The film's source never counts as a
// step's output, whatever its name. A step's output can stand before its job
// is done (the job stopped between writing it and its last save), and such a
// step is resumed, not passed. Without a job, a file put there by hand under
// the right name counts as current. Throws the listing's Error::io.
std::optional<Step> pending(const manifest::Film& film);

// Called with the chain as saved.
using Notify = std::function<void(const Chain&)>;

// Puts `state` into `chain`, saves it and only then calls `notify`; returns
// a copy of the saved chain. A failed save throws and notifies nothing (the
// chain in memory keeps the new state).
Chain settle(const std::filesystem::path& film_dir, Chain& chain, State state, const Notify& notify);
// settle() with save_standing(): none, with nothing saved or notified, when
// the user stopped the full dub (chain.json is gone).
std::optional<Chain> settle_standing(const std::filesystem::path& film_dir, Chain& chain, State state,
                                     const Notify& notify);

// The user's answer to a stopped full dub.
struct Answer {
  enum class Kind { SpeakersChecked, Confirm, Stop };
  Kind kind = Kind::Stop;
  Step step = Step::Transcribe;  // confirm
  double usd = 0;                // confirm
};

// {"answer": "speakers_checked" | "confirm" | "stop"}, confirm with "step"
// and "usd"; other keys are ignored. Throws Error::json.
void read_record(const json::Reader& r, Answer& answer);

// Applies an answer to the saved chain (a new one, paused at transcribe,
// when there is none) and answers the chain as saved; stop deletes
// chain.json (a missing one too) and answers none. An answer never changes
// the state. Throws the save's or the deletion's Error::io.
std::optional<Chain> answer(const std::filesystem::path& film_dir, const Answer& answer);

// How an estimate was priced, as a confirm_cost stop shows it:
// "2.00 hours of sound at the listed $0.20 (read 2026-11-20) per hour. …".
std::string basis(const cost::Estimate& estimate);

}  // namespace varnelle::chain
