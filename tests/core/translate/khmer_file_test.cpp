// A Khmer subtitle file and its translation state change as one, whichever
// step changes them: a crash before any write of the change leaves a reader
// the whole change or none of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/jobs/run.hpp"
#include "core/kinds.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/job.hpp"
#include "core/translate/result.hpp"
#include "core/translate/sources.hpp"
#include "core/speech/track.hpp"
#include "core/voice/draft.hpp"
#include "core/voice/job.hpp"
#include "support/disk_calls.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::translate {
namespace {
namespace fs = std::filesystem;
using Numbered = std::map<std::uint32_t, std::string>;
using varnelle::testing::DiskCall;
using varnelle::testing::DiskCalls;
using varnelle::testing::temp_dir;
using varnelle::testing::write_text;

// What a reader of the film sees: the Khmer lines, the state that goes with
// them, and the Voice plan.
struct Seen {
  Numbered km;
  State state;
  std::optional<voice::Draft> plan;
  bool operator==(const Seen&) const = default;
};

// A film of four cues translated once, cue 2 failed with an empty line.
struct Film {
  fs::path dir = temp_dir("Film");
  fs::path source = dir / "film.en.srt";
  fs::path out = dir / "film.km.srt";
  std::optional<jobs::Job> job;  // the run a change resumes, made before it

  Film() {
    fill_kinds();
    write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
    const std::vector<srt::Cue> cues = testing::cues(4);
    write_text(source, srt::write(cues));
    std::vector<srt::Cue> km = cues;
    for (srt::Cue& cue : km) cue.text = cue.n == 2 ? "" : "ក";
    write_text(out, srt::write(km));
    State state;
    state.source = "film.en.srt";
    for (const srt::Cue& cue : cues) state.snapshot[cue.n] = cue;
    state.failed[2] = "The translator's reply was rejected twice: another script";
    state.save(out);
  }

  Seen seen() const { return {read_km(out), State::load(out), voice::load_draft(track::out_path(out))}; }

  // The run of `only` (every cue when none), answering cue 2 with "ខ" and
  // the others with "គ", built and saved as a start builds it.
  void start(std::optional<std::vector<std::uint32_t>> only) {
    const auto engine = translator::TranslatorChoice::fixture(
        testing::replay(dir / "replay.json", {{1, "គ"}, {2, "ខ"}, {3, "គ"}, {4, "គ"}}));
    const Settings settings = Settings::make(source, out, engine, translator::Task::Translate, only,
                                             testing::options(), {});
    job = translate::job(source, settings, run_id(source, settings));
  }
  jobs::Job run(jobs::Job from) {
    std::stop_source stop;
    return jobs::run(std::move(from), jobs::PauseSignal(stop.get_token()), [](const jobs::Job&) {});
  }
};

struct Change {
  const char* name;
  std::function<void(Film&)> before;  // what comes first, uncut
  std::function<void(Film&)> change;
};

// Every file a change puts in place, relative to the film folder, in the
// order of its writes; history copies, named by the clock, left out.
std::vector<fs::path> write_points(const Change& c) {
  Film film;
  if (c.before) c.before(film);
  std::vector<fs::path> points;
  {
    DiskCalls disk;
    c.change(film);
    for (const DiskCall& call : disk.calls()) {
      if (call.kind != DiskCall::Kind::Rename) continue;
      const fs::path to = fs::path(call.to).lexically_relative(film.dir);
      if (to.empty() || *to.begin() == ".." || to.string().find("history") != std::string::npos) continue;
      points.push_back(to);
    }
  }
  return points;
}

TEST(TranslateKhmerChange, ACrashBeforeAnyWriteLeavesTheWholeChangeOrNone) {
  const Change changes[] = {
      {"a line saved on Translate", {}, [](Film& f) { save(f.out, {{2, "ខ", true}}); }},
      {"a line typed on Voice", {}, [](Film& f) { voice::set_texts(f.out, {{2, "ខ"}}); }},
      {"a line typed on Voice with its plan", {},
       [](Film& f) {
         voice::Draft plan;
         plan.max_speed = 1.3f;
         voice::set_texts(f.out, {{2, "ខ"}},
                          [&](KhmerFile& file) { voice::save_draft(file, track::out_path(f.out), plan); });
       }},
      {"the finish of a run of some cues", [](Film& f) { f.start(std::vector<std::uint32_t>{2}); },
       [](Film& f) { f.job = f.run(*f.job); }},
      {"the finish of a whole run", [](Film& f) { f.start(std::nullopt); }, [](Film& f) { f.job = f.run(*f.job); }},
  };
  for (const Change& c : changes) {
    Film control;
    const Seen none = control.seen();
    if (c.before) c.before(control);
    c.change(control);
    const Seen whole = control.seen();
    ASSERT_NE(whole, none) << c.name;

    const std::vector<fs::path> points = write_points(c);
    for (std::size_t cut = 0; cut < points.size(); ++cut) {
      const fs::path& point = points[cut];
      Film film;
      if (c.before) c.before(film);
      {
        // The disk fills at the write, which stands for a kill just before it.
        DiskCalls disk;
        std::size_t at = 0;
        disk.watch([&](const DiskCall& call) {
          if (call.kind != DiskCall::Kind::Rename) return;
          const fs::path to = fs::path(call.to).lexically_relative(film.dir);
          if (to.empty() || *to.begin() == ".." || to.string().find("history") != std::string::npos) return;
          if (at++ == cut) disk.fill();
        });
        try {
          c.change(film);
        } catch (const Error&) {
        }
      }
      const Seen seen = film.seen();
      EXPECT_TRUE(seen == none || seen == whole) << c.name << ", cut before write " << cut + 1 << ", " << point;
      if (!film.job) continue;
      // Resumed, the run ends as one that was never cut.
      const jobs::Job ended = film.run(jobs::Job::load(jobs::Job::path(film.dir, film.job->id)));
      EXPECT_EQ(ended.state, jobs::JobState::Done) << c.name << ", cut before " << point;
      EXPECT_EQ(film.seen(), whole) << c.name << ", cut before " << point;
    }
    EXPECT_TRUE(std::find(points.begin(), points.end(), "film.km.srt") != points.end()) << c.name;
  }
}

}  // namespace
}  // namespace varnelle::translate
