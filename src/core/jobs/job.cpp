#include "core/jobs/job.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/engines/refusals.hpp"
#include "core/jobs/hold.hpp"

namespace varnelle::jobs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStates[] = {"queued", "running", "paused", "done", "failed"};

// A fraction the file can hold: not a number becomes 0.
double fraction_value(float f) { return std::isfinite(f) ? json::f32(f) : 0.0; }

}  // namespace

void to_json(json::Ordered& r, const Job& job) {
  json::Ordered inputs = json::Ordered::array();
  for (const auto& p : job.inputs) inputs.push_back(json::path_text(p));
  json::Ordered log = json::Ordered::array();
  log.get_ref<json::Ordered::array_t&>().reserve(job.log_lines.size());
  for (const auto& line : job.log_lines) {
    json::Ordered entry = json::Ordered::object();
    auto& pair = entry.get_ref<json::Ordered::object_t&>();
    pair.reserve(2);
    pair.emplace_back("at", line.at);
    pair.emplace_back("text", line.text);
    log.push_back(std::move(entry));
  }
  r = json::Ordered::object();
  // Every key is new: appended in order, without the search for an equal key
  // that operator[] makes (the page lists thousands of these at a time).
  auto& fields = r.get_ref<json::Ordered::object_t&>();
  fields.reserve(16);
  const auto put = [&](const char* key, json::Ordered value) { fields.emplace_back(key, std::move(value)); };
  put("id", job.id);
  put("tool", job.tool);
  put("dir", json::path_text(job.dir));
  put("inputs", std::move(inputs));
  put("output", json::path_or_null(job.output));
  put("settings", json::Ordered(job.settings));
  put("state", state_name(job.state));
  put("parts_done", job.parts_done);
  put("parts_total", job.parts_total);
  put("note", job.note);
  put("part_fraction", fraction_value(job.part_fraction));
  put("problems", job.problems);
  put("error", json::or_null(job.error));
  put("log", std::move(log));
  put("created_at", job.created_at);
  put("updated_at", job.updated_at);
}

namespace {

JobState read_state(const json::Reader& r) {
  auto name = r.as<std::string>();
  for (int i = 0; i < 5; ++i)
    if (kStates[i] == name) return static_cast<JobState>(i);
  r.fail("unknown variant `" + name +
         "`, expected one of `queued`, `running`, `paused`, `done`, `failed`");
}

Job from_record(const json::Reader& r) {
  r.expect_object("struct Job");
  Job job;
  auto id = r.field("id");
  job.id = id.as<std::string>();
  if (!is_job_id(job.id)) id.fail("invalid value: " + json::describe(id.value()) + ", expected a job id");
  job.tool = r.get<Tool>("tool");
  r.get<fs::path>("dir");  // checked, not used: a job's folder is where its file lies
  job.inputs = r.get<std::vector<fs::path>>("inputs");
  job.output = r.get_optional<fs::path>("output");
  job.settings = r.field("settings").value();
  job.state = read_state(r.field("state"));
  job.parts_done = r.get<std::uint32_t>("parts_done");
  job.parts_total = r.get<std::uint32_t>("parts_total");
  job.note = r.get<std::string>("note");
  job.part_fraction = r.get<float>("part_fraction");
  job.problems = r.get<std::uint32_t>("problems");
  job.error = r.get_optional<std::string>("error");
  auto log = r.field("log");
  log.expect_array("a sequence");
  for (std::size_t i = 0; i < log.size(); ++i) {
    auto line = log.element(i);
    line.expect_object("struct LogLine");
    job.log_lines.push_back({line.get<std::uint64_t>("at"), line.get<std::string>("text")});
  }
  job.created_at = r.get<std::uint64_t>("created_at");
  job.updated_at = r.get<std::uint64_t>("updated_at");
  return job;
}

// Paths compare component by component: "a//b/" is "a/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

bool same_inputs(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (components(a[i]) != components(b[i])) return false;
  return true;
}

}  // namespace

std::string_view state_name(JobState state) { return kStates[static_cast<int>(state)]; }

bool is_job_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

fs::path Job::path(const fs::path& dir, std::string_view id) {
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  return dir / ".work" / "jobs" / (std::string(id) + ".json");
}

fs::path Job::work_dir() const {
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  return dir / ".work" / id;
}

paid::Shelf Job::shelf() const {
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  return paid::Shelf(dir / ".work" / "paid" / id, work_dir() / "paid-used");
}

std::vector<std::pair<std::string, paid::Shelf>> Job::shelves(const fs::path& dir) {
  std::vector<std::pair<std::string, paid::Shelf>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir / ".work" / "paid", ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().native();
    if (!is_job_id(id) || !it->is_directory(ec)) continue;
    out.emplace_back(std::move(id), paid::Shelf(it->path()));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

fs::path Job::make_work_dir() const {
  fs::path work = work_dir();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw Error::io(ec);
  return work;
}

Job Job::read(std::string bytes, fs::path dir) {
  json::Document doc(std::move(bytes));
  Job job = from_record(doc.reader());
  job.dir = std::move(dir);
  return job;
}

Job Job::load(const fs::path& file) { return read(read_bytes(file), file.parent_path().parent_path().parent_path()); }

void Job::save() const {
  auto file = path(dir, id);
  std::string text = pretty();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error::io(ec);
  write_atomic(file, text);
}

void Job::log(std::string text) {
  std::uint64_t at = now();
  updated_at = at;
  log_lines.push_back({at, std::move(text)});
  if (log_lines.size() > kMaxLog)
    log_lines.erase(log_lines.begin(), log_lines.end() - static_cast<std::ptrdiff_t>(kMaxLog));
}

std::string Job::pretty() const { return json::pretty(json::Ordered(*this)); }
std::string Job::compact() const { return json::compact(json::Ordered(*this)); }

namespace {

// The saved record of `id`, when one reads, and whether it was made for the
// request of `inputs` and `settings` (as the file holds them).
struct SavedRecord {
  std::optional<Job> job;
  bool same = false;
};

SavedRecord find_saved(const fs::path& dir, std::string_view id, const std::vector<fs::path>& inputs,
                       const json::Value& settings) {
  SavedRecord found;
  try {
    found.job = Job::load(Job::path(dir, id));
  } catch (const Error&) {
    return found;  // an unreadable record counts as none: the new one replaces it
  }
  found.same = json::same(found.job->settings, settings) && same_inputs(found.job->inputs, inputs);
  return found;
}

Job::Saved standing(const SavedRecord& found) {
  if (!found.job) return Job::Saved::None;
  if (!found.same) return Job::Saved::Replaced;
  return found.job->state == JobState::Done ? Job::Saved::RunAgain : Job::Saved::Resumed;
}

// The answers the unfinished runs of `dir` other than `id` noted as used,
// which their resumes read again, wherever they lie.
std::set<std::string> needed_elsewhere(const fs::path& dir, const std::string& id) {
  std::set<std::string> needed;
  for (const Job& other : list(dir))
    if (other.id != id && other.state != JobState::Done)
      for (std::string& name : other.shelf().used()) needed.insert(std::move(name));
  return needed;
}

// Settings as the job file will hold them, so the record in memory is the
// one a later load gives; settings that cannot be written fail here, before
// anything is touched.
json::Value as_filed(const json::Value& settings) { return json::parse(json::compact(settings)); }

}  // namespace

Job::Saved Job::saved_for(const fs::path& dir, std::string_view id, const std::vector<fs::path>& inputs,
                          const json::Value& settings) {
  return standing(find_saved(dir, id, inputs, as_filed(settings)));
}

Job Job::resume_or_new(const fs::path& dir, std::string_view id, Tool tool,
                       std::vector<fs::path> inputs, nlohmann::json settings,
                       std::uint32_t parts_total, const Kept& kept, const std::function<void(const Job&)>& begin) {
  path(dir, id);  // refuses an id that is not a job id
  settings = as_filed(settings);
  const SavedRecord found = find_saved(dir, id, inputs, settings);
  const Saved saved = standing(found);
  if (saved == Saved::Resumed) return *found.job;

  Job job;
  job.id = std::string(id);
  job.tool = tool;
  job.dir = dir;
  job.inputs = std::move(inputs);
  job.settings = std::move(settings);
  job.parts_total = parts_total;
  job.created_at = job.updated_at = now();
  // Another request's unfinished run gives way only with a word, and keeps
  // on the shelf what it paid for.
  if (saved == Saved::Replaced && found.job->state != JobState::Done)
    job.log(replaced_line(*found.job, job.settings, job.inputs));

  // The same request run again asks anew for what its last run used, which
  // is recorded in what that run made; its notes lie in the work folder.
  if (saved == Saved::RunAgain) job.shelf().forget_used(needed_elsewhere(dir, job.id));
  job.clear_work(kept);
  if (begin) begin(job);
  job.save();
  return job;
}

std::string replaced_line(const Job& saved, const json::Value& settings, const std::vector<fs::path>& inputs) {
  std::vector<std::string> had;
  const json::Value& old = saved.settings;
  if (old.is_object() && settings.is_object()) {
    std::set<std::string> keys;
    for (const auto& [key, _] : old.items()) keys.insert(key);
    for (const auto& [key, _] : settings.items()) keys.insert(key);
    for (const std::string& key : keys) {
      const auto was = old.find(key);
      const auto now = settings.find(key);
      if (was != old.end() && now != settings.end() && json::same(*was, *now)) continue;
      if (was == old.end()) {
        had.push_back(fmt::format("no {}", key));
        continue;
      }
      // A short value is shown; a long one (a glossary, a cast) only named.
      const std::string text = json::compact(*was);
      had.push_back(text.size() <= 40 ? fmt::format("{} {}", key, text) : fmt::format("another {}", key));
    }
  } else if (!json::same(old, settings)) {
    had.push_back("other settings");
  }
  if (!same_inputs(saved.inputs, inputs)) {
    std::vector<std::string> names;
    for (const fs::path& input : saved.inputs) names.push_back(utf8::lossy(input.filename().native()));
    had.push_back(names.empty() ? "no input files" : fmt::format("input {}", fmt::join(names, ", ")));
  }
  const std::string_view state = saved.state == JobState::Paused   ? "paused"
                                 : saved.state == JobState::Failed ? "failed"
                                                                   : "unfinished";
  return fmt::format(
      "Replaces the {} run of this job, which had {}. What it paid for is kept: started again with those settings, "
      "it asks for nothing it already has.",
      state, fmt::join(had, ", "));
}

namespace {

// Removes from `folder` what `kept` does not keep, names taken relative to
// `root`; true when something is left in it.
bool clear_except(const fs::path& root, const fs::path& folder, const Kept& kept) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Error::io(ec);
  bool left = false;
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    const bool is_folder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (is_folder && clear_except(root, path, kept)) {
      left = true;
      continue;
    }
    if (!is_folder && kept(path.lexically_relative(root))) {
      left = true;
      continue;
    }
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw Error::io(ec);
  }
  return left;
}

}  // namespace

void Job::clear_work(const Kept& kept) const {
  const fs::path work = work_dir();
  std::error_code ec;
  if (kept && fs::is_directory(fs::symlink_status(work, ec))) {
    clear_except(work, work, kept);
    return;
  }
  fs::remove_all(work, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw Error::io(ec);
}

std::vector<Job> list(const fs::path& dir) {
  std::vector<Job> jobs;
  const fs::path folder = dir / ".work" / "jobs";
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return jobs;
  const fs::path film_dir = folder.parent_path().parent_path();  // as Job::load makes it from a file's path
  // Each file is opened within the open folder: the page lists every job of
  // the library every few seconds, and walking each file's whole path again
  // is most of the time.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A job file's temporary sibling holds a record a killed writer never
    // put in place: not the job's record.
    if (name.ends_with("tmp~")) continue;
    try {
      jobs.push_back(Job::read(read_bytes_at(::dirfd(listing), entry->d_name), film_dir));
    } catch (const Error&) {
      // Anything that is not a job record is left out of the list.
    }
  }
  ::closedir(listing);
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.updated_at > b.updated_at; });
  return jobs;
}

namespace {

// Why the start-up sweep finds a paid answer lost.
constexpr std::string_view kClosed = "the app closed before it could be saved";

}  // namespace

void mark_interrupted(const fs::path& dir) {
  const auto claims_to_run = [](const Job& job) {
    return job.state == JobState::Queued || job.state == JobState::Running;
  };
  // A failed job may hold an answer only in memory, which went with the
  // last studio: its error still promises a resume saves it.
  const auto unfinished = [&](const Job& job) {
    return claims_to_run(job) || job.state == JobState::Paused || job.state == JobState::Failed;
  };
  for (const auto& listed : list(dir)) {
    if (!unfinished(listed)) continue;
    try {
      // Another studio on this library may run it: its hold says so.
      const std::optional<FileLock> hold = take_hold(listed.dir, listed.id);
      if (!hold) continue;
      // Read again under the hold: a run that ended since the listing keeps how it ended.
      Job job = listed;
      try {
        job = Job::load(Job::path(listed.dir, listed.id));
      } catch (const Error&) {
        // Listed from a file of another name: paused as listed, under its own.
      }
      if (!unfinished(job)) continue;
      // An answer the last studio was paid for and never kept (a kill, or a
      // close on a full disk) is lost: a Resume that looked as if nothing
      // were would pay for it again without a word.
      const paid::Shelf shelf(job.shelf().dir());
      const std::vector<paid::Shelf::Lost> lost = shelf.lost();
      if (!lost.empty()) {
        // A record that tells a loss already (the run that lost it, or a
        // sweep that ended before its last forgotten note) leaves only its
        // notes to forget. A job the service refused in its own words made
        // nothing there, so nothing is lost: an earlier version left the refused call's note
        // behind (this one drops it at the refusal, and tells a standing
        // note's loss before it asks anything again). The words stay.
        const bool refused =
            job.state == JobState::Failed && job.error && engines::refused_by_a_service(*job.error);
        std::string named;
        for (const paid::Shelf::Lost& l : lost)
          if (!refused && !(job.state == JobState::Failed && job.error && paid::tells_lost(*job.error, l.what)))
            named += (named.empty() ? "" : "; ") + l.what;
        if (!named.empty()) {
          job.state = JobState::Failed;
          job.error = paid::lost_words(named, kClosed);
          job.log(fmt::format("Lost when the app closed: {}", named));
          job.save();
        }
        // Told in the record first: a note dropped before it would leave nothing to tell.
        for (const paid::Shelf::Lost& l : lost) shelf.forget(l.name);
        continue;
      }
      if (!claims_to_run(job)) continue;
      job.state = JobState::Paused;
      job.note = "Paused when the app closed";
      job.log("Paused: the app closed while this was running");
      job.save();
    } catch (const Error&) {
      // One record that cannot be saved must not stop the others; one whose
      // hold cannot be looked at is left alone, as it may be running.
    }
  }
}

}  // namespace varnelle::jobs
