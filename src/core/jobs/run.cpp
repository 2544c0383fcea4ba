#include "core/jobs/run.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "base/error.hpp"

namespace varnelle::jobs {
namespace {

std::mutex g_kinds_mutex;
KindTable g_table = nullptr;
std::map<Tool, PartsBuilder> g_kinds;

// A kind plugged in by register_kind(), else the table's.
PartsBuilder builder_of(Tool tool) {
  KindTable table = nullptr;
  {
    std::lock_guard lock(g_kinds_mutex);
    if (auto it = g_kinds.find(tool); it != g_kinds.end()) return it->second;
    table = g_table;
  }
  return table ? table(tool) : PartsBuilder{};
}

// The loop's own end of a job that cannot go on.
void fail(Job& job, const Error& why) {
  job.state = JobState::Failed;
  job.error = why.text();
  job.log("Failed: " + why.text());
}

// A failure is recorded even when the disk refuses it: the page has it from
// the report, and a later save writes it.
void save_if_possible(const Job& job) {
  try {
    job.save();
  } catch (...) {
    // The failure is already in the record the page gets; the file may lag.
  }
}

void tell(const Report& report, const Job& job) {
  try {
    if (report) report(job);
  } catch (...) {
    // The page also polls the job list; a lost report costs nothing.
  }
}

// How many times one run goes back to a part whose input changed meanwhile.
constexpr int kMaxRounds = 3;

}  // namespace

void Ctx::note(std::string text) {
  job.note = std::move(text);
  tell(report, job);
}

void Ctx::fraction(float value) {
  job.part_fraction = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
  tell(report, job);
}

void set_kinds(KindTable table) {
  std::lock_guard lock(g_kinds_mutex);
  g_table = table;
}

void register_kind(Tool tool, PartsBuilder build) {
  std::lock_guard lock(g_kinds_mutex);
  g_kinds[tool] = std::move(build);
}

void drive(Steps& parts, Job& job, PauseSignal pause, const Report& report) {
  // The record as its file holds it. A save the disk refuses puts the job
  // back to it, failed: the page is never told of progress that a restart
  // would not find, and a part that failed keeps its own words (which may
  // say what is held in memory and how to keep it) over the disk's.
  Job saved = job;
  const auto save = [&](const std::optional<Error>& part_failure) {
    try {
      job.save();
    } catch (...) {
      const Error refused = to_error(std::current_exception());
      job = std::move(saved);
      fail(job, part_failure.value_or(refused));
      throw refused;
    }
    saved = job;
    // A paid answer whose loss this record tells is told: asked again only by the user's Try again.
    if (job.state == JobState::Failed && job.error) {
      job.shelf().drop_told(*job.error);
      for (const paid::Shelf& shelf : parts.shelves()) shelf.drop_told(*job.error);
    }
  };

  // A part counts as done only while the inputs it read are the same: the
  // run goes back to the first done part whose input changed. Says why when
  // it went back.
  const auto back_to_stale = [&]() -> std::optional<std::string> {
    std::optional<Stale> stale;
    try {
      stale = parts.stale(job);
    } catch (...) {
      const Error refused = to_error(std::current_exception());
      fail(job, refused);  // a changed input that the kind cannot redo from
      throw refused;
    }
    if (!stale || stale->part >= job.parts_done) return std::nullopt;
    job.log(stale->why);
    job.parts_done = stale->part;
    job.part_fraction = 0;
    return std::move(stale->why);
  };
  if (job.parts_done > 0) back_to_stale();
  if (job.parts_done == 0)
    job.log("Started");
  else
    job.log(fmt::format("Resumed at part {} of {}", job.parts_done + 1, job.parts_total));
  job.state = JobState::Running;
  job.error.reset();
  job.note.clear();
  save(std::nullopt);
  tell(report, job);

  // Runs the parts not done yet; true when all are done and the run goes on.
  const auto run_parts = [&] {
    while (job.parts_done < job.parts_total) {
      if (pause.is_paused()) {
        job.state = JobState::Paused;
        save(std::nullopt);
        tell(report, job);
        return false;
      }
      std::uint32_t i = job.parts_done;
      job.note.clear();
      std::optional<Error> failure;
      try {
        Ctx ctx{job, pause, report};
        parts.part(i, ctx);
      } catch (...) {
        failure = to_error(std::current_exception());
      }
      if (!failure) {
        ++job.parts_done;
        job.part_fraction = 0;
        job.note.clear();
        job.log(fmt::format("Part {} of {} finished", i + 1, job.parts_total));
      } else if (failure->is_paused()) {
        job.state = JobState::Paused;
        job.note = "Paused";
        job.log(fmt::format("Paused during part {}", i + 1));
        failure.reset();
      } else {
        fail(job, *failure);
      }
      save(failure);
      tell(report, job);
      if (job.state != JobState::Running) return false;
    }
    return true;
  };

  // An input may change while later parts run: the run is finished only
  // once every done part still holds. An input that changes again each time
  // its part is redone stops the run rather than sending it round for ever.
  for (int round = 1; run_parts(); ++round) {
    if (const std::optional<std::string> why = back_to_stale(); !why) {
      job.state = JobState::Done;
      job.note = "Finished";
      job.log("Finished");
    } else if (round == kMaxRounds) {
      fail(job, Error::message(fmt::format("{}, and changed again each time the job did it again. Resume once it "
                                           "stays as it is.",
                                           why->substr(0, why->find(':')))));
    }
    save(std::nullopt);
    tell(report, job);
    if (job.state != JobState::Running) return;
  }
}

Job run(Job job, PauseSignal pause, const Report& report) {
  std::unique_ptr<Steps> parts;
  try {
    PartsBuilder build = job.tool == Tool::Imported ? PartsBuilder{} : builder_of(job.tool);
    if (!build)
      throw Error::message(fmt::format("{} jobs are not built yet.", tool_display(job.tool)));
    parts = build(job);
  } catch (...) {
    fail(job, to_error(std::current_exception()));
    save_if_possible(job);
    tell(report, job);
    return job;
  }
  try {
    drive(*parts, job, std::move(pause), report);
    return job;
  } catch (...) {
    // The job is failed already, with what to tell: the kind refused to
    // resume, or the disk refused a save and the job is as its file holds it.
  }
  save_if_possible(job);
  tell(report, job);
  return job;
}

}  // namespace varnelle::jobs
