#include "core/library/film_files.hpp"

#include <string>
#include <system_error>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace varnelle {
namespace {

constexpr std::uint64_t kCopyEverySeconds = 3600;

// The time of a copy named "<name>.<seconds>" (seconds may carry one "+").
std::optional<std::uint64_t> copy_time(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() + 1 || entry.substr(0, name.size()) != name || entry[name.size()] != '.')
    return std::nullopt;
  return read_unsigned<std::uint64_t>(entry.substr(name.size() + 1));
}

std::uint64_t newest_copy(const std::filesystem::path& history, std::string_view name) {
  std::uint64_t newest = 0;
  for (const std::filesystem::path& path : list_folder_or_empty(history)) {
    const std::string entry = path.filename().string();
    if (!utf8::valid(entry)) continue;
    if (const auto at = copy_time(entry, name)) newest = std::max(newest, *at);
  }
  return newest;
}

}  // namespace

void keep_old(const std::filesystem::path& path, const std::function<std::uint64_t()>& clock) {
  if (!path.has_filename()) return;
  const std::string name = path.filename().string();
  if (!utf8::valid(name)) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;

  const std::filesystem::path history = path.parent_path() / ".work" / "history";
  const std::uint64_t newest = newest_copy(history, name);
  const std::uint64_t at = clock();
  if (at == 0) return;  // a clock before 1970 cannot date a copy
  const std::uint64_t age = at > newest ? at - newest : 0;
  if (age < kCopyEverySeconds) return;

  std::filesystem::create_directories(history, ec);
  if (ec) throw Error::io(ec);
  // A copy cut off by a crash lies under a scratch name that no copy has.
  remove_abandoned(history, [](std::string_view entry) { return writer_path_stem(entry, "tmp~").has_value(); });
  // Whole or not at all: a cut-off copy under a copy's name would stand in
  // for the newest one, and no whole copy would be made for an hour.
  copy_whole(path, history / (name + "." + std::to_string(clock())));
}

}  // namespace varnelle
