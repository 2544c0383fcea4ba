#include "core/media/ffmpeg.hpp"

#include <algorithm>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace varnelle::ffmpeg {

OnTime fraction_of(double seconds, std::function<void(float)> on_fraction) {
  const double us = seconds * 1'000'000;
  const double total = us >= 1.0 ? us : 1.0;
  return [total, on_fraction = std::move(on_fraction)](double out_time_us) {
    const double share = out_time_us / total;
    on_fraction(share > 0 ? static_cast<float>(std::min(share, 1.0)) : 0.0f);  // not a number: 0
  };
}

std::optional<double> progress_time(std::string_view line) {
  constexpr std::string_view kKey = "out_time_us=";
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  if (line.ends_with('\r')) line.remove_suffix(1);
  return read_float(line);
}

std::string doubled_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

namespace {

// ffmpeg's own lines in `err` saying it could not write or close an output
// of a run with `args`, in their order, without their level tag:
// "av_interleaved_write_frame(): <why>", "Error writing trailer of
// <output>: <why>" and "Error closing file <output>: <why>", where
// <output> is one of `args` as given ("-" is ffmpeg's "pipe:"). A name that
// merely holds these words is no such line, even one with a line break
// before them.
std::vector<std::string_view> write_failures(std::string_view err, const std::vector<std::string>& args) {
  // The start of a failed write's line, up to and including the ": " before
  // ffmpeg's reason; none for any other line.
  const auto head = [&](std::string_view line) -> std::optional<std::string_view> {
    constexpr std::string_view kMuxing = "av_interleaved_write_frame(): ";
    if (line.starts_with(kMuxing)) return line.substr(0, kMuxing.size());
    for (std::string_view said : {"Error writing trailer of ", "Error closing file "}) {
      if (!line.starts_with(said)) continue;
      const std::string_view named = line.substr(said.size());
      for (const std::string& arg : args) {
        const std::string_view output = arg == "-" ? "pipe:" : std::string_view(arg);
        if (named.starts_with(output) && named.substr(output.size()).starts_with(": "))
          return line.substr(0, said.size() + output.size() + 2);
      }
    }
    return std::nullopt;
  };
  // ffmpeg echoes names on standard error: after a line break in a name,
  // the rest of the name starts a line of its own.
  const auto echoed = [&](std::string_view start) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
      for (std::size_t at = arg.find(start); at != std::string::npos; at = arg.find(start, at + 1))
        if (at > 0 && (arg[at - 1] == '\n' || arg[at - 1] == '\r')) return true;
      return false;
    });
  };
  std::vector<std::string_view> lines;
  while (!err.empty()) {
    // A progress line ends in a carriage return, and the next one follows it.
    const std::size_t end = err.find_first_of("\r\n");
    const std::string_view whole = err.substr(0, end);
    err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    const std::size_t tag = whole.starts_with("[error] ") ? 8 : 0;  // "-v level+…"
    const std::string_view line = whole.substr(tag);
    const auto start = head(line);
    if (start && line.size() > start->size() && !echoed(whole.substr(0, tag + start->size()))) lines.push_back(line);
  }
  return lines;
}

// What a run that did not end well fails with: the run's failure_detail of
// standard error, followed by any failed write ffmpeg reported that it leaves out.
Error failure(const Run& spec, const process::Output& out) {
  std::string detail =
      spec.failure_detail ? spec.failure_detail(out.err) : std::string(utf8::trim_ascii(out.err));
  // A detail that picks lines of its own still says which write failed.
  for (std::string_view line : write_failures(out.err, spec.args)) {
    if (detail.find(line) != std::string::npos) continue;
    if (!detail.empty()) detail += '\n';
    detail += line;
  }
  return Error::failed("ffmpeg", std::move(detail));
}

}  // namespace

process::Child start(const Run& spec) {
  return process::Child::start({find_tool("ffmpeg"), spec.args, {}, spec.cwd, spec.raw_out});
}

process::Output run(const Run& spec, std::stop_token stop) {
  // Dropping the child (a stop, a failure) kills ffmpeg's group.
  process::Child child = start(spec);
  std::function<void(std::string_view)> on_line;
  if (spec.on_time)
    on_line = [&](std::string_view line) {
      if (auto us = progress_time(line)) spec.on_time(*us);
    };
  process::Output out = child.wait(std::move(stop), on_line);
  if (!spec.check_status || ended_well(spec, out)) return out;
  throw failure(spec, out);
}

bool ended_well(const Run& spec, const process::Output& out) {
  return out.success() && write_failures(out.err, spec.args).empty();
}

}  // namespace varnelle::ffmpeg
