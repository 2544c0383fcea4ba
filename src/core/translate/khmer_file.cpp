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
}

void KhmerFile::write(History history) {
  std::string text = srt::write(cues);
  if (bytes_ == text) {
    write_state();
    return;
  }
  make_folder(path_.parent_path());
  if (history == History::Keep) keep_old(path_);
  // The state first: until the file is in place, readers take `read_`.
  state.save_ahead(path_, text, read_, bytes_);
  write_atomic(path_, text);
  bytes_ = std::move(text);
  read_ = state;
}

void KhmerFile::write_state() {
  state.save(path_);
  read_ = state;
}

}  // namespace varnelle::translate
