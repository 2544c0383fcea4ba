#include "core/combine/episodes.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/library/manifest.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

Error io(const std::error_code& ec) { return Error::io(ec); }

// The episode files of `dir`, sorted by name (byte order).
std::vector<fs::path> episode_files(const fs::path& dir) {
  std::vector<fs::path> found = list_folder(dir);
  std::erase_if(found, [](const fs::path& file) { return !is_episode_file(file); });
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found;
}

// The folder's name without a trailing separator.
fs::path folder(const fs::path& out_dir) { return out_dir.has_filename() ? out_dir : out_dir.parent_path(); }

// Where cuts into `out_dir` are made: hidden beside it, each in a folder of
// its own ("<parent>/.<name>.cut-" and six characters), so two cuts into one
// folder never write into each other's.
fs::path cut_prefix(const fs::path& out_dir) {
  const fs::path dir = folder(out_dir);
  return dir.parent_path() / ("." + dir.filename().string() + ".cut-");
}

// In a cut, the names of its episodes: what the cut holds, whichever of them
// have been moved out already.
constexpr const char* kCutList = "cut.json";

// The names of the episodes a cut waiting at `next` holds; none when no cut
// waits there. A cut is put there with its list, which goes last: a folder
// there without one holds nothing of a cut any more, and goes.
std::optional<std::vector<std::string>> waiting(const fs::path& next) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(next / kCutList, ec))) {
    if (fs::exists(fs::symlink_status(next, ec))) fs::remove_all(next, ec);
    return std::nullopt;
  }
  return json::read<std::vector<std::string>>(read_bytes(next / kCutList));
}

// Finishes the cut waiting at next_cut(out_dir), with the film's lock held:
// moves its episodes in, deletes the earlier ones it did not replace, then
// drops it. Each step can be taken again, so a finish cut short is finished
// by the next one.
void finish_locked(const fs::path& out_dir) {
  const fs::path next = next_cut(out_dir);
  const std::optional<std::vector<std::string>> names = waiting(next);
  if (!names) return;
  std::error_code ec;
  for (const std::string& name : *names) {
    fs::rename(next / name, out_dir / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw io(ec);  // none: moved in before
  }
  for (const fs::path& old : episode_files(out_dir)) {
    if (std::find(names->begin(), names->end(), old.filename().string()) != names->end()) continue;
    if (!fs::remove(old, ec) && ec) throw io(ec);
  }
  // The list goes last: one left behind only finishes this cut again.
  for (const fs::path& entry : list_folder_or_empty(next))
    if (entry.filename() != kCutList) fs::remove_all(entry, ec);
  fs::remove_all(next, ec);
}

}  // namespace

fs::path next_cut(const fs::path& out_dir) {
  const fs::path dir = folder(out_dir);
  return dir.parent_path() / ("." + dir.filename().string() + ".next");
}

void finish_cut(const fs::path& out_dir) {
  const auto lock = manifest::lock_film(folder(out_dir).parent_path());
  finish_locked(out_dir);
}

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

  const fs::path prefix = cut_prefix(out_dir);
  // Cuts whose writer was killed in the middle go; cuts under way stay.
  remove_abandoned(prefix.parent_path(),
                   [&](std::string_view entry) { return ScratchFolder::named(entry, prefix.filename().native()); });
  // Removed however the cut ends, unless it was put in place: a half-made
  // cut goes, and the earlier one is still in place.
  const ScratchFolder cut(prefix);
  // Every "%" of the path is literal to ffmpeg; only "%02d" numbers the episodes.
  const std::string pattern = ffmpeg::doubled_percent((cut.path / name).string()) + " ep-%02d.mp4";
  ffmpeg::run({.args = {"-nostdin", "-v", "error", "-y", "-i", video.string(), "-map", "0", "-c", "copy", "-f",
                        "segment", "-segment_time", std::to_string(every_s), "-segment_start_number", "1",
                        "-reset_timestamps", "1", "-segment_format", "mp4", pattern}});
  const std::vector<fs::path> made = episode_files(cut.path);
  if (made.empty()) throw Error::message("ffmpeg finished without writing the episodes.");
  json::Value names = json::Value::array();
  for (const fs::path& file : made) names.push_back(file.filename().string());
  write_atomic(cut.path / kCutList, json::compact(names));

  // One rename makes the whole cut the folder's: from then on whoever looks
  // at the episodes first (this cut, the Publish screen, the next start)
  // finishes putting it in place, so they are one cut or the other, never
  // some of each.
  const auto lock = manifest::lock_film(folder(out_dir).parent_path());
  finish_locked(out_dir);  // an earlier cut put there, and cut short
  fs::rename(cut.path, next_cut(out_dir), ec);
  if (ec) throw io(ec);
  finish_locked(out_dir);
  return episode_files(out_dir);
}

}  // namespace varnelle::combine
