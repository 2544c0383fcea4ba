#include "app/studio_hold.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "platform/paths.hpp"

namespace varnelle::app {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "studio.lock";
constexpr const char* kOpen = "open";
constexpr const char* kClosing = "closing";
constexpr std::chrono::milliseconds kRetry{100};

// What the holder of `file` says of itself: open unless it said it is closing.
const char* holders_words(const fs::path& file) {
  try {
    return read_bytes(file) == kClosing ? kStillClosing : kAlreadyOpen;
  } catch (const Error&) {
    return kAlreadyOpen;  // let go meanwhile, or not yet written: open is the likelier
  }
}

// The lock of `file`, waiting up to `wait` for its holder to let go; none
// when it still holds it then.
std::optional<FileLock> take_within(const fs::path& file, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto lock = FileLock::try_take(file)) return lock;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace

std::variant<StudioHold, std::string> StudioHold::take(std::chrono::milliseconds wait) {
  fs::path dir;
  try {
    dir = paths::app_config_dir();
  } catch (const Error&) {
    return StudioHold(std::nullopt);
  }
  const fs::path file = dir / kFile;
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::io(ec);
    std::optional<FileLock> lock = take_within(file, wait);
    if (!lock) return std::string(holders_words(file));
    StudioHold hold(std::move(lock));
    hold.say(kOpen);
    return hold;
  } catch (const Error& e) {
    fmt::print(stderr, "library hold: {}: {}\n", file.string(), e.text());
    return StudioHold(std::nullopt);
  }
}

void StudioHold::closing() { say(kClosing); }

void StudioHold::say(const char* state) {
  if (!lock_) return;
  try {
    lock_->write(state);
  } catch (const Error&) {
    // A second start then says the studio is open, which is nearly as true.
  }
}

}  // namespace varnelle::app
