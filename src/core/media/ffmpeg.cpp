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
  if (out.success() || !spec.check_status) return out;
  throw Error::failed("ffmpeg", spec.failure_detail ? spec.failure_detail(out.err)
                                                   : std::string(utf8::trim_ascii(out.err)));
}

}  // namespace varnelle::ffmpeg
