// The rows of the search's table, one function per job kind or screen.
#pragma once
#include <vector>

#include "writes/search.hpp"

namespace varnelle::testing::writes {

std::vector<Scenario> transcribe_rows();
std::vector<Scenario> translate_rows();
std::vector<Scenario> publish_rows();

}  // namespace varnelle::testing::writes
