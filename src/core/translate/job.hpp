// The translation job: part i sends batch i to the translator, with up to two
// attempts, and the last part tries the failed batches once more and writes
// the product (finish, in result.hpp). Every raw reply is kept on the job's
// shelf (replies.hpp) before it is read and is found there again on a rerun,
// so a pause, a failure, a full disk or a quit never pays for a batch twice.
// Its name holds the key of the request it answers, so a job rebuilt for a
// changed request reads one only where it asks the very same question again:
//   batch-NNN-reply-A-<key>.json    the raw reply of attempt A of the batch's part
//   batch-NNN-again-A-<key>.json    the same for the last part's retry
// The work folder holds what the job made of them:
//   batch-NNN.json                  the batch's result (its lines and failures)
//   batch-NNN-again.json            its result after the last part's retry
//   khmer-at-start.json             a translate run's Khmer lines as it found them
//   khmer-at-finish.json            the same as its finish first found them, and
//                                   the lines it wrote over them (result.cpp)
// Runs on the job's own task; nothing here is shared between jobs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/jobs/run.hpp"
#include "core/media/srt.hpp"
#include "core/translate/plan.hpp"

namespace varnelle::translate {

// What one batch came to: every cue of the batch is in one of the two maps.
struct BatchResult {
  std::map<std::uint32_t, std::string> lines;   // usable Khmer
  std::map<std::uint32_t, std::string> failed;  // why there is none
  bool operator==(const BatchResult&) const = default;
};

// Compact: {"lines":{"12":"…"},"failed":{…}}, numbers ascending. Reading
// takes either map absent or null as empty and refuses a key given twice.
void to_json(json::Ordered& j, const BatchResult& result);
void read_record(const json::Reader& r, BatchResult& result);

// "<work>/batch-NNN.json", written by the batch's own part.
std::filesystem::path result_path(const std::filesystem::path& work, std::size_t batch);
// "<work>/batch-NNN-again.json", written by the last part's retry of it.
std::filesystem::path retry_path(const std::filesystem::path& work, std::size_t batch);
// The saved result of a batch: the retry's when there is one, else the
// batch's own; none when it is missing or unreadable.
std::optional<BatchResult> load_result(const std::filesystem::path& work, std::size_t batch);

// "<work>/khmer-at-start.json", and its lines (cue number → text); none when
// it is missing or unreadable.
std::filesystem::path start_lines_path(const std::filesystem::path& work);
std::optional<std::map<std::uint32_t, std::string>> load_start_lines(const std::filesystem::path& work);
// Notes the lines of the Khmer file `out` as a translate run finds them, in
// its work folder `work`: what its finish keeps the lines edited since by.
// Nothing is noted of a file that is there but cannot be read. Throws Error::io.
void note_start_lines(const std::filesystem::path& work, const std::filesystem::path& out);

// "<folder of file>/.work/translate/<file name><suffix>"; a name that is not
// valid UTF-8 counts as empty.
std::filesystem::path work_file(const std::filesystem::path& file, std::string_view suffix);

// The parts of one translation job, made from its record each time it runs.
class Parts final : public jobs::Steps {
 public:
  // Throws "The job has no input file.", the settings' JSON error, the
  // source's i/o error, "<name> changed since this job started. Start the
  // translation again." when the source's hash is no longer the one saved,
  // or check_numbers()'s refusal of a source whose cues share numbers.
  // Reads nothing more of a shorter or closer run's Khmer file: its plan and
  // every request come from the lines read here.
  explicit Parts(const jobs::Job& job);

  // The parts the loop runs. A translate run whose start did not note the
  // Khmer file (khmer-at-start.json) notes it now. A shorter or closer run
  // whose Khmer file is no longer the one it was made from starts afresh, as
  // a start would make it: `job` becomes a new record of the same id (work
  // folder emptied, one part per batch of today's plan); a reply on its
  // shelf is read again only for a request that is the same.
  static std::unique_ptr<Parts> for_run(jobs::Job& job);

  void part(std::uint32_t index, jobs::Ctx& ctx) override;

  // One pass over batch `b` ("reply" in its own part, "again" in the last),
  // starting from the usable lines already in `done`; writes the result
  // (result_path, or retry_path for "again").
  void batch(const std::filesystem::path& work, std::string_view pass, std::size_t b,
             std::map<std::uint32_t, std::string> done, jobs::Ctx& ctx);

  // Merges the batch results into the product (result.cpp). Run again after
  // being cut off between its writes (the Khmer file, its state, film.json),
  // it writes the same file and state as one run does.
  void finish(jobs::Ctx& ctx, const std::filesystem::path& work);

  // The first source cue numbered `n`; every batch number is one.
  const srt::Cue& cue(std::uint32_t n) const;

  const Settings& settings() const { return settings_; }
  const std::filesystem::path& source() const { return source_; }
  const std::vector<srt::Cue>& cues() const { return cues_; }
  const std::vector<Batch>& batches() const { return batches_; }

 private:
  Settings settings_;
  std::filesystem::path source_;
  std::vector<srt::Cue> cues_;
  Khmer khmer_;  // shorter and closer: `out` as read at the start of this run
  std::vector<Batch> batches_;
};

}  // namespace varnelle::translate
