// The table of job kinds: for each kind of job, the builder of its parts from
// its record. It sits above every kind, so the job engine below knows kinds
// only as the parts it runs; the App handle fills it in the part loop when it
// is made, so every caller of the loop finds every kind. A new kind adds one
// line in kinds.cpp.
#pragma once
#include "core/jobs/run.hpp"
#include "core/tool.hpp"

namespace varnelle {

// The parts builder of jobs of kind `tool`; empty for a kind not built yet.
jobs::PartsBuilder kind_of(Tool tool);

// Makes this table the one the part loop looks kinds up in. Cheap, and the
// same however often it is called.
void fill_kinds();

}  // namespace varnelle
