#include "core/translate/khmer_file.hpp"

#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/library/film_files.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;

namespace {

// One lock per Khmer file, keyed by its canonical path; never dropped, as
// a film has one or two Khmer files.
std::unique_lock<std::mutex> take_turn(const fs::path& km_srt) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> by_file;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(km_srt, ec);
  if (ec) key = fs::absolute(km_srt, ec).lexically_normal();
  std::mutex* turn;
  {
    std::lock_guard guard(mutex);
    auto& slot = by_file[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    turn = slot.get();
  }
  return std::unique_lock(*turn);
}

}  // namespace

KhmerFile KhmerFile::open(const fs::path& km_srt) { return KhmerFile(km_srt, false); }

KhmerFile KhmerFile::open_or_new(const fs::path& km_srt) { return KhmerFile(km_srt, true); }

KhmerFile::KhmerFile(const fs::path& km_srt, bool missing_ok) : path_(km_srt), turn_(take_turn(km_srt)) {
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
  if (const fs::path dir = path_.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::io(ec);
  }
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
