/*
 * Picks, for each Tool, a function that makes the Steps object of a given Job. One template covers
 * the kinds that are plainly constructed from the Job, while Translate goes through its own
 * factory.
 */
#include "core/kinds.hpp"

#include <memory>

#include "core/combine/job.hpp"
#include "core/download/step.hpp"
#include "core/publish/job.hpp"
#include "core/split/split.hpp"
#include "core/transcribe/job.hpp"
#include "core/translate/job.hpp"
#include "core/voice/parts.hpp"

namespace varnelle {

namespace {

template <class Parts>
jobs::PartsBuilder parts_of() {
  return [](jobs::Job& job) -> std::unique_ptr<jobs::Steps> { return std::make_unique<Parts>(job); };
}

}  // namespace

jobs::PartsBuilder kind_of(Tool tool) {
  // There is no default case, so compilers that warn about unhandled enum values can point out a
  // new Tool.
  switch (tool) {
    case Tool::Transcribe: return parts_of<transcribe::Parts>();
    case Tool::Download: return parts_of<download::Parts>();
    case Tool::Publish: return parts_of<publish::Parts>();
    case Tool::Combine: return parts_of<combine::Parts>();
    case Tool::Split: return parts_of<split::Parts>();
    case Tool::Translate:
      return [](jobs::Job& job) -> std::unique_ptr<jobs::Steps> { return translate::Parts::for_run(job); };
    case Tool::Voice: return parts_of<voice::Parts>();
    case Tool::Imported: break;
  }
  return {};
}

void fill_kinds() { jobs::set_kinds(&kind_of); }

}  // namespace varnelle
