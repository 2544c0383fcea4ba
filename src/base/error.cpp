/*
 * Words each error when it is made, so later readers only look at or trim a finished text.
 * Operating-system failures, whether they come as errno, a code or a caught exception, meet in
 * io(std::error_code).
 */
#include "base/error.hpp"

#include <cerrno>
#include <filesystem>
#include <string.h>

namespace varnelle {

Error Error::io(std::error_code ec) {
  // Only these two categories number their errors as errno does; another category's value would be
  // misread by strerror_r.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    char buf[256];
    const char* desc = strerror_r(ec.value(), buf, sizeof buf);
    std::string text = std::string(desc) + " (os error " + std::to_string(ec.value()) + ")";
    // A full disk or quota says what to do about it, whichever write met it,
    // so that nobody takes it for a failing disk.
    if (ec.value() == ENOSPC || ec.value() == EDQUOT) text += kFreeSpace;
    return Error(Kind::Io, std::move(text));
  }
  return Error(Kind::Io, ec.message());
}

Error Error::last_os_error() { return os_error(errno); }
Error Error::os_error(int code) { return io(std::error_code(code, std::system_category())); }

Error Error::io(std::string text) { return Error(Kind::Io, std::move(text)); }
Error Error::json(std::string description) {
  return Error(Kind::Json, "could not read JSON: " + description);
}
Error Error::missing(std::string program) {
  return Error(Kind::Missing, program + " was not found. Install it or put it on PATH.");
}
Error Error::failed(std::string what, std::string detail) {
  // A detail such as "write: No space left on device" gives the full disk's Io error; `what` and
  // the rest of the detail are dropped.
  for (int full : {ENOSPC, EDQUOT}) {
    char buf[256];
    if (detail.find(strerror_r(full, buf, sizeof buf)) != std::string::npos) return os_error(full);
  }
  return Error(Kind::Failed, what + " failed: " + detail);
}
Error Error::keychain(std::string message) { return Error(Kind::Keychain, "keychain: " + message); }
Error Error::message(std::string sentence) { return Error(Kind::Message, std::move(sentence)); }
Error Error::paused() { return Error(Kind::Paused, "paused"); }

std::string_view Error::reason() const {
  std::string_view why = text_;
  // kFreeSpace starts with the full stop, so a text ending "(os error 28)" plus the advice is cut
  // back to "(os error 28)".
  if (why.ends_with(kFreeSpace)) why.remove_suffix(kFreeSpace.size());
  if (why.ends_with('.')) why.remove_suffix(1);
  return why;
}

// The catches run from most derived to least: Error and system_error are both std::exception,
// which, caught first, would lose the kind or the code. `failure` must not be null.
Error to_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e;
  } catch (const std::filesystem::filesystem_error& e) {
    return Error::io(e.code());
  } catch (const std::system_error& e) {
    return Error::io(e.code());
  } catch (const std::exception& e) {
    return Error::message(e.what());
  } catch (...) {
    return Error::message("an unknown failure");
  }
}

}  // namespace varnelle
