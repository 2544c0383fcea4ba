/*
 * Runs a translation job as one part for each planned batch, then a last part that asks again
 * about the failed cues and finishes the run. A Parts object rebuilds the plan from the job
 * record, and `part` works through it by index, in order, because a batch takes the Khmer of the
 * one before it as known lines. Each batch leaves a result file in the work folder, and raw
 * replies are kept on the job's shelf before they are read. A run cut short picks up from those
 * files.
 */
#include "core/translate/job.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/engines/text/numbered.hpp"
#include "core/library/hashes.hpp"
#include "core/translate/replies.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;
using translator::Task;

namespace {

// Attempts in one pass. A cue that keeps failing can be asked four times: two in its batch's own
// part and two in the last part. The failure text at the end of `Parts::batch` says "twice" and
// has to change with this number.
constexpr int kAttempts = 2;
constexpr std::string_view kRetry = "again";  // the last part's pass over the failed cues

using Numbered = std::map<std::uint32_t, std::string>;

// The batch must not be empty, as its first and last numbers are read unchecked.
std::string label_of(const Batch& batch) { return fmt::format("cues {}\u2013{}", batch.front(), batch.back()); }

}  // namespace

void to_json(json::Ordered& j, const BatchResult& result) {
  j = json::Ordered::object();
  j["lines"] = translator::numbered_json(result.lines);
  j["failed"] = translator::numbered_json(result.failed);
}

// Either key may be absent and then reads as an empty map, so a record without "failed" counts as
// a batch with no failures.
void read_record(const json::Reader& r, BatchResult& result) {
  r.expect_object("struct BatchResult");
  const auto lines = r.optional_field("lines");
  result.lines = lines ? translator::read_numbered<std::string>(*lines) : Numbered{};
  const auto failed = r.optional_field("failed");
  result.failed = failed ? translator::read_numbered<std::string>(*failed) : Numbered{};
}

// The number is padded to at least three digits: batch 7 gives "batch-007.json", batch 1000 gives
// "batch-1000.json".
fs::path result_path(const fs::path& work, std::size_t batch) { return work / fmt::format("batch-{:03}.json", batch); }

fs::path retry_path(const fs::path& work, std::size_t batch) {
  return work / fmt::format("batch-{:03}-again.json", batch);
}

// The retry file comes first because it holds the outcome of the whole batch, earlier lines
// included. A file that exists but cannot be read ends the search, so a damaged retry file does
// not bring back the older result. Callers see a missing and a damaged result alike, as none.
std::optional<BatchResult> load_result(const fs::path& work, std::size_t batch) {
  for (const fs::path& file : {retry_path(work, batch), result_path(work, batch)}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    try {
      return json::read<BatchResult>(read_bytes(file));
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Keeps the full file name, extension included, so files in one folder that differ only in
// extension get separate work files.
fs::path work_file(const fs::path& file, std::string_view suffix) {
  return dir_of(file) / ".work" / "translate" / (name_of(file) + std::string(suffix));
}

Parts::Parts(const jobs::Job& job) {
  if (job.inputs.empty()) throw Error::message("The job has no input file.");
  source_ = job.inputs.front();
  json::Document doc{json::Value(job.settings)};
  settings_ = doc.reader().as<Settings>();
  // One read, hashed and parsed: every run translates exactly the source
  // the job was made from, so the Khmer file is recorded with that hash.
  manifest::Read read = manifest::read_hashed(source_);
  if (read.hash != settings_.input_hash)
    throw Error::message(
        fmt::format("{} changed since this job started. Start the translation again.", name_of(source_)));
  cues_ = srt::from_bytes(std::move(read.bytes));
  check_numbers(cues_, source_);  // a job saved before numbers were checked
  // Read before planning, since the plan is given these lines. In a translation `khmer_` stays
  // empty.
  if (settings_.task != Task::Translate) khmer_ = read_khmer(settings_.out);
  batches_ = plan(cues_, settings_, khmer_.lines);
}

fs::path start_lines_path(const fs::path& work) { return work / "khmer-at-start.json"; }

// None and an empty map differ: an empty map says there was no Khmer line at the start, none says
// the start is unknown.
std::optional<Numbered> load_start_lines(const fs::path& work) {
  try {
    json::Document doc(read_bytes(start_lines_path(work)));
    return translator::read_numbered<std::string>(doc.reader());
  } catch (const Error&) {
    return std::nullopt;
  }
}

void note_start_lines(const fs::path& work, const fs::path& out) {
  // One that exists but cannot be read leaves nothing to compare with.
  std::error_code ec;
  const Khmer khmer = read_khmer(out);
  if (!khmer.hash && fs::exists(out, ec)) return;
  fs::create_directories(work, ec);
  if (ec) throw Error::io(ec);
  write_atomic(start_lines_path(work), json::compact(translator::numbered_json(khmer.lines)));
}

std::unique_ptr<Parts> Parts::for_run(jobs::Job& job) {
  auto parts = std::make_unique<Parts>(job);
  Settings& settings = parts->settings_;
  if (settings.task == Task::Translate) {
    // A start notes the lines with the run's record (plan.cpp); a record
    // an older studio saved without the note gets it as it first runs.
    std::error_code ec;
    if (!fs::exists(start_lines_path(job.work_dir()), ec)) note_start_lines(job.work_dir(), settings.out);
    return parts;
  }
  // A shorter or closer run depends on the Khmer it rewrites. If that is still the Khmer in the
  // record, the job goes on as it is.
  if (settings.km_hash == parts->khmer_.hash) return parts;
  settings.km_hash = parts->khmer_.hash;
  json::Value value;
  to_json(value, settings);
  const std::string note = fmt::format("{} changed since this job started, so it starts afresh.", name_of(settings.out));
  // The constructor has already planned from the current Khmer, so only the record has to follow.
  // The part count is one more than the batches, for the pass over failed cues: 5 batches make 6
  // parts. The note is logged after this because `job` is replaced here.
  job = jobs::Job::resume_or_new(job.dir, job.id, job.tool, job.inputs, std::move(value),
                                 static_cast<std::uint32_t>(parts->batches_.size() + 1), is_earlier_reply);
  job.log(note);
  return parts;
}

// The reference leads into `cues_` and is good only as long as this object.
const srt::Cue& Parts::cue(std::uint32_t n) const {
  const auto it = std::find_if(cues_.begin(), cues_.end(), [n](const srt::Cue& c) { return c.n == n; });
  if (it == cues_.end()) throw Error::message(fmt::format("Cue {} is not in the source.", n));
  return *it;
}

// With 3 batches, indexes 0 to 2 each run one batch and index 3 runs the retry pass and the
// finish.
void Parts::part(std::uint32_t index, jobs::Ctx& ctx) {
  const fs::path work = ctx.job.work_dir();
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw Error::io(ec);

  const std::size_t n = batches_.size();
  if (index < n) {
    // Finished just before the record counted it: nothing to redo.
    if (fs::exists(result_path(work, index), ec)) return;
    batch(work, "reply", index, {}, ctx);
    return;
  }

  for (std::size_t k = 0; k < n; ++k) {
    // Tried again by an earlier run of this part (one cut short before it
    // finished): that outcome stands, and nothing is asked again.
    if (fs::exists(retry_path(work, k), ec)) continue;
    // No retry file exists at this point, so this reads the first pass's result. If that is
    // missing or damaged, `done` is empty and the whole batch is asked again.
    const std::optional<BatchResult> result = load_result(work, k);
    if (result && result->failed.empty()) continue;
    Numbered done = result ? result->lines : Numbered{};
    const Batch& numbers = batches_[k];
    // Counted against the plan, not the failed list, so a lost result counts in full: 10 cues with
    // 8 lines done give 2. The subtraction below is capped because `problems` is unsigned and
    // would wrap below zero.
    const auto missing = static_cast<std::uint32_t>(
        std::count_if(numbers.begin(), numbers.end(), [&](std::uint32_t c) { return !done.count(c); }));
    // The retried pass counts again those that still fail.
    ctx.job.problems -= std::min(ctx.job.problems, missing);
    ctx.job.log(fmt::format("Trying {} of cues {}\u2013{} again: they failed earlier.", missing, numbers.front(),
                            numbers.back()));
    batch(work, kRetry, k, std::move(done), ctx);
  }
  // Reached once each batch has a result without failures or a retry file. A run stopped during
  // the finish therefore comes straight back here without asking anything.
  finish(ctx, work);
}

// Asks for the cues of batch `b` that are not in `done`, narrowing the list after each attempt,
// and saves the outcome of the whole batch. Failing cues do not throw; they are recorded with a
// reason and added to the job's problems.
void Parts::batch(const fs::path& work, std::string_view pass, std::size_t b, Numbered done, jobs::Ctx& ctx) {
  const Batch& numbers = batches_[b];
  CueRefs cues;
  cues.reserve(numbers.size());
  for (std::uint32_t n : numbers) cues.push_back(&cue(n));
  const std::string label = label_of(numbers);

  // A shorter or closer run asks about the lines it was planned from.
  Numbered km = settings_.task == Task::Translate ? read_km(settings_.out) : khmer_.lines;
  // The previous batch's new lines replace those of the Khmer file, so the request carries the
  // latest wording just before this batch.
  if (b > 0)
    if (auto previous = load_result(work, b - 1))
      for (auto& [n, text] : previous->lines) km.insert_or_assign(n, std::move(text));

  const paid::Shelf shelf = ctx.job.shelf();
  CueRefs todo;
  for (const srt::Cue* c : cues)
    if (!done.count(c->n)) todo.push_back(c);
  Numbered reasons;
  std::string last_error;

  // The second attempt asks only for what the first left over: if 8 of 10 cues are accepted, 2 are
  // asked again. A reply rejected as a whole leaves the list as it was.
  for (int attempt = 1; attempt <= kAttempts && !todo.empty(); ++attempt) {
    // Accepted lines become known Khmer for the next attempt only in a translation. In a rewrite,
    // `km` must keep this batch's lines as they were planned.
    if (settings_.task == Task::Translate)
      for (const auto& [n, text] : done) km.insert_or_assign(n, text);

    // The three cues of the file before the first one asked, planned or not.
    const auto first = std::find_if(cues_.begin(), cues_.end(), [&](const srt::Cue& c) { return c.n == todo[0]->n; });
    // A first cue at index 7 gets the cues at 4, 5 and 6 as context; one at index 1 gets only the
    // cue at 0. The test for 3 below keeps the unsigned index from wrapping.
    const std::size_t p = first == cues_.end() ? 0 : static_cast<std::size_t>(first - cues_.begin());
    CueRefs context;
    for (std::size_t i = p >= 3 ? p - 3 : 0; i < p; ++i) context.push_back(&cues_[i]);

    const translator::Request req = request(settings_, settings_.task, todo, context, km);
    // Pass and attempt are part of the name, so the same question asked again is kept apart from
    // the reply that was already rejected.
    const std::string what = fmt::format("batch-{:03}-{}-{}", b, pass, attempt);
    auto [name, reply] = find_reply(shelf, settings_.out, reply_names(what, settings_.engine, req), [&](const std::string& r) {
      try {
        return translator::accept(req, settings_.engine.parse(r)).failed.empty();
      } catch (const Error&) {
        return false;
      }
    });
    if (!reply) reply = adopt_earlier(shelf, work, what, settings_.engine, req, name);
    if (!reply) {
      ctx.note(fmt::format("Translating {} (batch {} of {})", label, b + 1, batches_.size()));
      // Kept before it is read: a reply that was paid for is never asked again.
      const engines::Billed billed{fmt::format("the reply for {}", label)};
      const engines::Kept kept{shelf, name, billed, [shelf, name, what = billed.what](const std::string& r) {
                                 keep_reply(shelf, name, r, what, "resume");
                               }};
      reply = ctx.pause.until([&](std::stop_token stop) { return settings_.engine.translate(req, kept, stop); });
    } else {
      ctx.job.log(fmt::format("Using the reply for {} saved earlier. Nothing was sent again.", label));
    }

    translator::Accepted accepted;
    try {
      accepted = translator::accept(req, settings_.engine.parse(*reply));
    } catch (const Error& e) {
      last_error = e.text();
      ctx.job.log(fmt::format("Reply for {} rejected, attempt {} of {}: {}", label, attempt, kAttempts, last_error));
      continue;
    }
    for (auto& [n, text] : accepted.lines) done.insert_or_assign(n, std::move(text));
    last_error.clear();
    if (!accepted.failed.empty())
      ctx.job.log(fmt::format("{} of the lines for {} unusable, attempt {} of {}", accepted.failed.size(), label,
                              attempt, kAttempts));
    std::erase_if(todo, [&](const srt::Cue* c) { return !accepted.failed.count(c->n); });
    reasons = std::move(accepted.failed);
  }

  BatchResult result{std::move(done), {}};
  for (const srt::Cue* c : todo) {
    const auto reason = reasons.find(c->n);
    // A cue's own reason comes before the error of a whole reply. If attempt 1 faulted cue 5 and
    // attempt 2 could not be parsed, cue 5 keeps the reason from attempt 1.
    result.failed.emplace(c->n, fmt::format("The translator's reply was rejected twice: {}",
                                            reason != reasons.end() ? reason->second : last_error));
  }
  ctx.job.problems += static_cast<std::uint32_t>(result.failed.size());
  // Written last and in one step, because the mere existence of this file makes `part` skip the
  // batch. It includes the lines passed in as `done`, which is why a retry file can stand alone.
  write_atomic(pass == kRetry ? retry_path(work, b) : result_path(work, b), json::compact(json::Ordered(result)));
}

}  // namespace varnelle::translate
