// What the Combine screen asks before and at a render: the facts of the
// files it chose, and the start of the render job with the rules a start
// checks first, in this order: the video is a file and holds a sample's
// start, the voice and a chosen music file are files; a music split without
// a music file beside the video needs the offline add-on; the output is not
// the film's source. A refused start creates, changes and starts nothing.
// Blocking file and process work; no shared state of its own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/combine/settings.hpp"
#include "core/jobs/job.hpp"
#include "core/media/probe.hpp"

namespace varnelle::combine {

// The files the screen chose; each may be none.
struct InputPaths {
  std::optional<std::filesystem::path> video;
  std::optional<std::filesystem::path> voice;
  std::optional<std::filesystem::path> music;
  std::optional<std::filesystem::path> subs;
};
// An object (missing or null: none), or an array of the four values.
void read_record(const json::Reader& r, InputPaths& out);

struct SubsFacts {
  std::uint32_t cues = 0;
  std::uint32_t speakers = 0;
};

// What the chosen files hold; a file that is missing or cannot be read or
// played shows as none.
struct Inputs {
  std::optional<ffmpeg::MediaFacts> video;
  std::optional<ffmpeg::MediaFacts> voice;
  std::optional<ffmpeg::MediaFacts> music;
  std::optional<SubsFacts> subs;
  bool can_burn = false;
};
void to_json(json::Ordered& j, const SubsFacts& facts);
void to_json(json::Ordered& j, const Inputs& inputs);

// Reads the subtitle file and probes the media files. Never fails.
Inputs inputs(const InputPaths& paths);

// The start rules in their order; throws the first refusal. Writes nothing.
void check_start(const Settings& settings);

// Refuses an export or sample that would land on the source of the film in
// its folder (a film imported under that name): "The export would be
// written over …". Throws the film's errors when its film.json does not read.
void check_out(const Settings& settings);

// Checks the start rules, then starts the render job, or answers the running
// job of the same output as it is saved.
jobs::Job start(App& app, const Settings& settings);

}  // namespace varnelle::combine
