// Test support: a place for a billed answer that nothing else reads, for a
// call made outside any job or command: a shelf of its own in a new folder.
#pragma once
#include <string>

#include "core/engines/billed.hpp"
#include "core/paid.hpp"
#include "support/temp_home.hpp"

namespace varnelle::testing {

struct Nowhere {
  paid::Shelf shelf{temp_dir("kept")};
  std::string name = "answer.json";
  engines::Billed billed{"the reply", {}, engines::Told::ByAnswer};

  engines::Kept kept() const { return {shelf, name, billed}; }
};

}  // namespace varnelle::testing
