// Test support: a film folder "film" whose video film.mp4 is a stand-in
// (nothing plays it: its 5 bytes are "video"), with the media facts given as
// JSON ("null": none).
#pragma once
#include <string>

#include "core/library/manifest.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::testing {

inline manifest::Film stand_in_film(const std::string& facts = "null") {
  const std::filesystem::path dir = temp_dir("film");
  write_text(dir / "film.json", R"({"version":1,"title":"Film","stem":"film","source":"film.mp4","facts":)" + facts +
                                    R"(,"created_at":1})");
  write_text(dir / "film.mp4", "video");
  return manifest::Film::open(dir);
}

}  // namespace varnelle::testing
