/*
 * Picks, by a job's tool, the function that builds its steps from the record.
 */
#include "core/jobs/kinds.hpp"

#include <memory>

#include "core/transcribe/job.hpp"
#include "core/voice/parts.hpp"

namespace varnelle::jobs {

namespace {

template <class Parts>
PartsBuilder parts_of() {
  return [](Job& job) -> std::unique_ptr<Steps> { return std::make_unique<Parts>(job); };
}

}  // namespace

PartsBuilder kind_of(Tool tool) {
  switch (tool) {
    case Tool::Transcribe: return parts_of<transcribe::Parts>();
    case Tool::Voice: return parts_of<voice::Parts>();
    // Named one by one, without a default, so a compiler can warn of a tool left out.
    case Tool::Imported:
    case Tool::Download:
    case Tool::Translate:
    case Tool::Combine:
    case Tool::Split:
    case Tool::Publish: break;
  }
  // Empty, so callers must test it before calling.
  return {};
}

}  // namespace varnelle::jobs
