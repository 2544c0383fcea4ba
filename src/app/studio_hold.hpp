// One studio per configuration folder. A studio holds a lock on a file in
// its configuration folder from before it touches the library until its
// process ends, the quit's wait included, and writes there whether it is
// open or closing. A second start with the same folder touches no job and
// no file: it gets the words to tell the user instead, and ends.
// The system lets go of the lock when the process ends, however it ends, and
// the programs the studio starts never inherit it.
// Main thread only.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/files.hpp"

namespace varnelle::app {

inline constexpr const char* kAlreadyOpen = "Varnelle is already open. Switch to its window to go on.";
inline constexpr const char* kStillClosing = "Varnelle is still closing. Wait a moment, then start it again.";

class StudioHold {
 public:
  // The hold on this user's configuration folder (made when missing), or,
  // when another studio has it, kAlreadyOpen or kStillClosing as that one
  // said. `wait`: how long to wait first for the other to let go (a restart
  // starts its successor before it quits). Without a configuration folder
  // there is no library and nothing to hold; a folder that cannot be made
  // or locked is reported on standard error and held by nobody, so the
  // start goes on as it did before studios held it.
  static std::variant<StudioHold, std::string> take(std::chrono::milliseconds wait = {});

  // Tells later starts that this studio is closing. Never fails.
  void closing();

 private:
  explicit StudioHold(std::optional<FileLock> lock) : lock_(std::move(lock)) {}
  // Writes `state` into the held file; a failure only loses the wording.
  void say(const char* state);

  std::optional<FileLock> lock_;
};

}  // namespace varnelle::app
