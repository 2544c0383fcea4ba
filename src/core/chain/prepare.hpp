// Step preparation: everything the full dub needs to run its pending step,
// worked out without starting anything: the step job's id and folder, a
// one-shot maker that resumes the saved unfinished job or builds a new one
// with the step's own builder, and for a paid step its estimate with a line
// saying what is sent where.
// Blocking file work (and a probe of a film without a recorded duration);
// creates and saves nothing. No shared state.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/chain/chain.hpp"
#include "core/combine/settings.hpp"
#include "core/cost.hpp"
#include "core/engines/speech/engine.hpp"
#include "core/engines/text/translator.hpp"
#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/settings.hpp"
#include "core/voice/choice.hpp"

namespace varnelle::chain {

// The engines one full dub runs with, fixed for its whole task.
struct Engines {
  engines::EngineChoice transcribe;
  translator::TranslatorChoice translate;
  voice::VoiceChoice voice;
};

// A paid step's price and what it sends ("230 MB of sound from film.mp4 to
// the transcription engine").
struct Quote {
  cost::Estimate estimate;
  std::string sends;
};

struct Prepared {
  std::string id;             // the step job's id
  std::filesystem::path dir;  // the folder whose ".work" holds it
  // Gives the saved unfinished job unchanged, or builds the step's job. Call
  // it at most once, and only with the id held, so nothing is rebuilt under
  // a job that runs (jobs::track does both).
  std::function<jobs::Job()> make;
  std::optional<Quote> quote;  // none: free, nothing left to pay for, or no price
};

// Prepares `step` of `film`. Throws the step's own message ("This film has
// no video or audio to transcribe.", "This film has no .en.srt or .zh.srt to
// translate.", "This film has no video to lay the Khmer voices over.", and
// the refusals of a voice track or an export that would be written over the
// film's source), the JSON error of a saved translation job whose settings
// do not read, and the errors of the steps' builders and readers.
Prepared prepare(const manifest::Film& film, Step step, const Engines& engines, const Settings& settings);

// The render settings of a full dub without a recorded export: the film's
// source over "<stem>.km.wav", music -6 dB, the original muted at -18 dB,
// ducked, -16 LUFS, the picture copied for h264, hevc, av1, vp9 and mpeg4
// (re-encoded otherwise and without facts), both sound tracks, and
// "<stem>.km.srt" as a subtitle track when it exists.
combine::Settings default_render(const manifest::Film& film);

}  // namespace varnelle::chain
