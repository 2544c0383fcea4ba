/*
 * Runs ffmpeg for a job and picks the errors out of its log. run_ffmpeg() puts the shared options
 * before the caller's arguments and ties progress and pausing to the job's context. At Log::Info
 * it hands error_lines() to the run to shape the failure text; that function splits each line with
 * tag_of().
 */
#include "core/combine/runner.hpp"

#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/orphans.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

process::Output run_ffmpeg(jobs::Ctx& ctx, const fs::path& work, std::vector<std::string> args, double seconds,
                           Log log) {
  // This has to come before the start: the new process may name the same work folder and would be
  // taken for a leftover.
  ffmpeg::stop_orphans(work);
  // Progress goes to standard output, which keeps it out of the log on standard error.
  std::vector<std::string> all{"-y",      "-nostdin", "-hide_banner", "-v", log == Log::Info ? "level+info" : "error",
                               "-progress", "pipe:1",  "-nostats"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  ffmpeg::Run run{.args = std::move(all),
                  .cwd = work,
                  .on_time = ffmpeg::fraction_of(seconds, [&ctx](float f) { ctx.fraction(f); })};
  if (log == Log::Info) run.failure_detail = error_lines;
  return ctx.pause.until([&](std::stop_token stop) { return ffmpeg::run(run, stop); });
}

namespace {

// A line's level tag after its optional "[name @ address] " context, and
// where the context ends; no tag: an empty level.
struct Tagged {
  // All three are views into the line given to tag_of() and last no longer than its text.
  std::string_view context;
  std::string_view level;
  std::string_view text;
};

Tagged tag_of(std::string_view line) {
  Tagged t{{}, {}, line};
  std::string_view rest = line;
  if (rest.starts_with('[')) {
    const auto close = rest.find("] ");
    // The " @ " test keeps a leading level tag such as "[error] " from being taken for a context.
    if (close != std::string_view::npos && rest.substr(0, close).find(" @ ") != std::string_view::npos) {
      t.context = rest.substr(0, close + 2);
      rest.remove_prefix(close + 2);
    }
  }
  if (rest.starts_with('[')) {
    const auto close = rest.find("] ");
    const std::string_view level = close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
    for (std::string_view known : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"})
      if (level == known) {
        t.level = level;
        t.text = rest.substr(close + 2);
        return t;
      }
  }
  // Without a known level the context is not split off either, so the line stays whole.
  return {{}, {}, line};
}

}  // namespace

std::string error_lines(std::string_view err) {
  std::string kept;
  // Lines before the first tag are dropped. "[error] a", "b", "[info] c", "d" keeps a and b.
  bool keeping = false;
  while (!err.empty()) {
    const Tagged t = tag_of(utf8::take_line(err));
    if (!t.level.empty()) keeping = t.level == "error" || t.level == "fatal" || t.level == "panic";
    if (!keeping) continue;
    kept.append(t.context).append(t.text).push_back('\n');
  }
  return std::string(utf8::trim_ascii(kept));
}

}  // namespace varnelle::combine
