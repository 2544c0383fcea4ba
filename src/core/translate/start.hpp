// Starting a translation: the page's plan of a run, the translator the
// settings choose, the run's quote, the paid gate of Gemini and the start
// itself, in this order: the kind, the film and its source, the quote, the
// gate, then the job. A refused start creates, changes and starts nothing.
// Also the Translate screen's view of a film.
// Blocking file and keychain work; no shared state of its own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/cost.hpp"
#include "core/jobs/job.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/plan.hpp"

namespace varnelle::translate {

// What to run: a new translation, shorter versions of existing lines, or the
// two suggestions for one cue (asked for by alternatives(), never started).
enum class Kind { Translate, Shorter, Alternatives };

// "translate", "shorter", "alternatives"; another text is refused.
void read_record(const json::Reader& r, Kind& kind);

// The page's description of a run.
struct Plan {
  std::filesystem::path dir;  // the film folder
  Kind kind = Kind::Translate;
  std::optional<std::vector<std::uint32_t>> only;  // none: every cue
  std::string from;
  translator::Register style = translator::Register::Spoken;  // "register"
  bool fit_length = false;
  bool whole_scene = false;
  std::optional<double> confirmed_usd;  // the estimate the user accepted
};

// An object (`only` and `confirmed_usd` may be absent), or an array of the
// eight values in key order.
void read_record(const json::Reader& r, Plan& plan);

// A plan made into a job's settings.
struct Resolved {
  Settings settings;
  std::filesystem::path source;
};

// What a run would send and cost.
struct Quote {
  std::uint64_t cues = 0;
  std::uint64_t chars = 0;  // doubled for alternatives: each cue is asked for twice
  std::string engine;       // the translator's label
  std::optional<cost::Estimate> estimate;  // none for a translator without a listed price
};

void to_json(json::Ordered& j, const Quote& quote);

// The film's source, its glossary and the chosen translator made into the
// run's settings. Throws the film's errors, "This film has no .en.srt or
// .zh.srt to translate. Run 2 Transcribe first, or drop an .srt.", and the
// glossary's and the source's.
Resolved resolve(const varnelle::Settings& settings, const Plan& plan);

// The cues and characters the run sends, priced only for Gemini.
Quote quote(const varnelle::Settings& settings, const Plan& plan, const Resolved& resolved);

// The paid gate: only a Gemini run with something to send needs a key
// ("Add your Gemini key first.") and, unless an amount was confirmed, an
// estimate under the no-ask limit ("Confirm the estimated cost before starting.").
void check_paid(const Quote& quote, const Resolved& resolved, std::optional<double> confirmed_usd,
                keys::KeyStore& keys);

// resolve(), quote() and check_paid() in their order: the settings of a run
// that may start.
Resolved check_start(const varnelle::Settings& settings, keys::KeyStore& keys, const Plan& plan);

// Starts the run's job, or resumes the saved one of the same source, output
// and task and of the same reach (run_id: each set of cues has its own);
// when that job is running, answers its saved record and changes nothing.
// Refuses the kind alternatives before anything is read, and a start while
// another run of the same source, output and task is running ("Another
// translation of <name> is running. Wait for it to finish, or pause it, then
// start again.").
jobs::Job start(App& app, const varnelle::Settings& settings, const Plan& plan);

// The Translate screen's view of a film.
struct View {
  std::optional<std::filesystem::path> source;
  std::optional<std::string> from;
  std::uint64_t source_cues = 0;
  bool has_tags = false;  // some source cue has a speaker
  std::filesystem::path out;
  std::optional<Doc> doc;  // none while the Khmer file does not exist
  Glossary glossary;
  std::string engine;
};

void to_json(json::Ordered& j, const View& view);

// A film without a source is no error: its view has no source and no cues.
View view(const varnelle::Settings& settings, const std::filesystem::path& dir);

}  // namespace varnelle::translate
