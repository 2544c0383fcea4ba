// The test replay translator: answers from a saved file of Khmer lines by cue
// number, after the delay of VARNELLE_FIXTURE_DELAY_MS, sending nothing
// anywhere. Its reply has the shape of a Gemini reply and is read like one.
// The delay ends at once when the job is paused.
#pragma once
#include <filesystem>

#include "core/engines/text/translator.hpp"

namespace varnelle::translator {

class Fixture final : public Translator {
 public:
  explicit Fixture(std::filesystem::path replay) : replay_(std::move(replay)) {}
  // The replay file is one JSON object of cue numbers (decimal strings) to
  // Khmer, read for every task. Shorter answers each line with the start of
  // its own Khmer (⌊3c/5⌋ + 1 of its c characters); translate and closer
  // answer from the file. A cue with nothing to answer is left out, so
  // accept() reports it missing.
  std::string translate(const Request& request, const engines::Kept& kept, std::stop_token stop) override;
  Pairs parse(std::string_view reply) const override;

 private:
  std::filesystem::path replay_;
};

}  // namespace varnelle::translator
