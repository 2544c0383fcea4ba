#include "core/combine/episodes.hpp"

#include <algorithm>
#include <system_error>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

Error io(const std::error_code& ec) { return Error::io(ec); }

// The episode files of `dir`, sorted by name (byte order).
std::vector<fs::path> episode_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw io(ec);
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read is skipped; the listing ends there
    if (is_episode_file(it->path())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found;
}

}  // namespace

std::string episode_name(std::string_view title) {
  std::string cleaned;
  bool pending_space = false;
  for (std::size_t i = 0; i < title.size();) {
    char32_t c = utf8::next(title, i);
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control || std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos || utf8::is_space(c)) {
      pending_space = !cleaned.empty();
      continue;
    }
    if (pending_space) cleaned += ' ';
    pending_space = false;
    utf8::append(cleaned, c);
  }
  const auto dots = cleaned.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : cleaned.substr(dots);
}

bool is_episode_file(const fs::path& file) {
  if (file.extension().native() != ".mp4") return false;
  const std::string stem = file.stem().string();
  if (!utf8::valid(stem)) return false;
  std::string_view rest(stem);
  const auto digits = rest.find_last_not_of("0123456789");
  if (digits == rest.size() - 1 || rest.empty()) return false;
  rest = rest.substr(0, digits == std::string_view::npos ? 0 : digits + 1);
  return rest.ends_with(" ep-") || rest.ends_with(".ep");
}

std::vector<fs::path> episodes(const fs::path& video, std::uint32_t every_s, const fs::path& out_dir,
                               std::string_view title) {
  const std::string name = episode_name(title);
  if (name.empty()) throw Error::message("The film needs a title to name its episodes.");
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) throw io(ec);
  for (const fs::path& old : episode_files(out_dir))
    if (!fs::remove(old, ec) && ec) throw io(ec);
  const fs::path pattern = out_dir / (ffmpeg::doubled_percent(name) + " ep-%02d.mp4");
  ffmpeg::run({.args = {"-nostdin", "-v", "error", "-y", "-i", video.string(), "-map", "0", "-c", "copy", "-f",
                        "segment", "-segment_time", std::to_string(every_s), "-segment_start_number", "1",
                        "-reset_timestamps", "1", "-segment_format", "mp4", pattern.string()}});
  return episode_files(out_dir);
}

}  // namespace varnelle::combine
