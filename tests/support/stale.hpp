// Test support: the inputs the library shows as changed for one file of a
// film folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/library/film_listing.hpp"

namespace varnelle::testing {

// The inputs of `name` that changed or went since its record, as the film
// listing gives them; a failure when the folder has no such file.
inline std::vector<std::string> stale_inputs(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& row : manifest::film_files(manifest::Film::open(dir)))
    if (row.name == name) return row.stale_inputs;
  ADD_FAILURE() << name << " is not in " << dir;
  return {};
}

}  // namespace varnelle::testing
