// TEMPORARY stand-in for the media facts and probe of branch helpers.
// Removed when that branch lands.
#pragma once
#include <filesystem>

#include "core/json.hpp"

namespace varnelle::ffmpeg {

struct MediaFacts {
  json::Ordered raw = json::Ordered::object();
};
inline void read_record(const json::Reader& r, MediaFacts& out) { out.raw = json::Ordered::parse(r.value().dump()); }
inline void to_json(json::Ordered& j, const MediaFacts& f) { j = f.raw; }
inline MediaFacts probe(const std::filesystem::path&) { return {}; }

}  // namespace varnelle::ffmpeg
