// The setup hook: runs once on the main thread when the window is made and
// before the page is served; never fails the start.
#pragma once
#include "core/app.hpp"

namespace varnelle::app {

void setup_hook(App& app);

// Its steps, in order.
// 1. Turns interrupted jobs and full dubs of the library into paused ones.
void sweep_interrupted(App& app);
// 2. Prints "helpers: …" with where ffmpeg, ffprobe and yt-dlp are.
void report_helpers();
// 3. Opens the library folder to the page's local media; "asset scope: {}"
//    on standard error when that fails.
void open_media_scope(App& app);

}  // namespace varnelle::app
