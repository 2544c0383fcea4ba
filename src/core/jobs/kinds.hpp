// The table of job kinds: for each kind of job, the builder of its parts
// from its record. Core fills it, so any caller of the part loop finds every
// kind; a new kind adds one line in kinds.cpp.
#pragma once
#include "core/jobs/run.hpp"
#include "core/tool.hpp"

namespace varnelle::jobs {

// The parts builder of jobs of kind `tool`; empty for a kind not built yet.
PartsBuilder kind_of(Tool tool);

}  // namespace varnelle::jobs
