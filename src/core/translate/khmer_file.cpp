#include "core/translate/khmer_file.hpp"

#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/library/film_files.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;

KhmerFile KhmerFile::open(const fs::path& km_srt) { return KhmerFile(km_srt, false); }

KhmerFile KhmerFile::open_or_new(const fs::path& km_srt) { return KhmerFile(km_srt, true); }

KhmerFile::KhmerFile(const fs::path& km_srt, bool missing_ok) : path_(km_srt), turn_(lock_path(km_srt)) {
  std::error_code ec;
  if (!missing_ok || fs::exists(km_srt, ec) || ec) {
    bytes_ = read_bytes(km_srt);
    cues = srt::from_bytes(*bytes_);
  }
  state = read_ = State::load(km_srt, bytes_);
  // A change cut off after its Khmer file is settled before any other.
  with_ = unsettled(km_srt, bytes_);
  if (with_.empty()) return;
  write_aside();
  write_state();
}

void KhmerFile::write(History history) {
  std::string text = srt::write(cues);
  if (bytes_ == text) {
    write_state();
    write_aside();
    return;
  }
  make_folder(path_.parent_path());
  if (history == History::Keep) keep_old(path_);
  // The state first: until the file is in place, readers take `read_`, and
  // the other files as they stand.
  state.save_ahead(path_, text, read_, bytes_, with_);
  write_atomic(path_, text);
  bytes_ = std::move(text);
  read_ = state;
  if (with_.empty()) return;
  write_aside();
  write_state();  // settled: the other files are the change's now
}

void KhmerFile::write_with(fs::path file, std::string bytes) {
  with_.insert_or_assign(std::move(file).lexically_normal(), std::move(bytes));
}

void KhmerFile::write_aside() {
  for (const auto& [file, bytes] : with_) {
    make_folder(file.parent_path());
    write_atomic(file, bytes);
  }
  with_.clear();
}

std::optional<std::string> KhmerFile::read_with(const fs::path& km_srt, const fs::path& file) {
  std::optional<std::string> khmer;
  std::error_code ec;
  try {
    if (fs::exists(km_srt, ec) || ec) khmer = read_bytes(km_srt);
    std::map<fs::path, std::string> left = unsettled(km_srt, khmer);
    if (const auto it = left.find(file.lexically_normal()); it != left.end()) return std::move(it->second);
  } catch (const Error&) {
    // No Khmer file to tell a change by: the file as it stands.
  }
  if (!fs::exists(file, ec) && !ec) return std::nullopt;
  return read_bytes(file);
}

void KhmerFile::write_state() {
  state.save(path_);
  read_ = state;
}

}  // namespace varnelle::translate
