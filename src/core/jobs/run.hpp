// The part loop: runs a job's parts one after the other from the first
// unfinished one, and decides after each whether the job goes on, pauses,
// fails or is finished. It is the only writer of a running job's state and of
// the shared log lines; it saves the job file at the opening, after each part
// and at the end, and reports the record at the same points.
// The loop knows a kind of job only by the parts it runs: the kinds come from
// a table that the layer above hands in (set_kinds), and register_kind()
// plugs in a kind of its own over it (tests do); both are process-wide and
// under one mutex.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/jobs/job.hpp"
#include "core/jobs/pause.hpp"
#include "core/paid.hpp"

namespace varnelle::jobs {

// Hands the current record to the page. It cannot fail the job.
using Report = std::function<void(const Job&)>;

// What a part gets for the length of one call.
struct Ctx {
  Job& job;
  PauseSignal pause;
  const Report& report;

  // Replaces the note and reports; does not save.
  void note(std::string text);
  // Stores the fraction bounded to 0..1 (not a number: 0) and reports; does not save.
  void fraction(float fraction);
};

// A part done earlier whose inputs have changed since it read them.
struct Stale {
  std::uint32_t part = 0;  // from 0: the first part to run again
  std::string why;         // the log line that says which input changed
};

// A job kind's parts.
class Steps {
 public:
  virtual ~Steps() = default;
  // Asked when a job resumes with parts done, and again once its last part
  // is done (an input may change while later parts run): the first done
  // part that read an input which is not the same now (the kind compares
  // what it kept of them as read), or none while every done part still
  // holds. The loop then runs again from that part; the kind's parts redo
  // what they find stale.
  // A part may also refuse, with an error that names the changed file.
  virtual std::optional<Stale> stale(const Job& job) {
    (void)job;
    return std::nullopt;
  }
  // Runs part `index` (from 0). Throws Error::paused() when a wait was ended
  // by the pause, and any other error when the part failed.
  virtual void part(std::uint32_t index, Ctx& ctx) = 0;
  // The shelves besides the job's own where its parts note billed calls (a
  // cache that jobs share): a saved record that tells a call's answer lost
  // settles its note there too.
  virtual std::vector<paid::Shelf> shelves() const { return {}; }
};

// Builds a kind's parts from its record (its settings and inputs); throws
// when they cannot be read back.
using PartsBuilder = std::function<std::unique_ptr<Steps>(Job& job)>;

// The table of kinds: the parts builder of jobs of kind `tool`, empty for a
// kind it does not know.
using KindTable = PartsBuilder (*)(Tool tool);

// Makes `table` the table run() looks a job's kind up in, in place of any
// earlier one; kinds plugged in by register_kind() come first.
void set_kinds(KindTable table);

// Makes `build` the parts builder of jobs of kind `tool`, in place of the
// table's and of any earlier one.
void register_kind(Tool tool, PartsBuilder build);

// Runs a job to its end (done, paused or failed) and returns the record as it
// ended. Never throws: every failure is recorded in the record and its file.
Job run(Job job, PauseSignal pause, const Report& report);

// The loop itself over built parts. A part's failure or pause is recorded in
// the job. Throws when the kind refuses to resume (Steps::stale), the job then
// failed with the refusal, and when the job file cannot be saved, the job then
// the record as its file holds it, failed with the words of the part that
// failed, else the disk's; in both cases not saved.
void drive(Steps& parts, Job& job, PauseSignal pause, const Report& report);

}  // namespace varnelle::jobs
