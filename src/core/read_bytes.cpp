/*
 * Reads a whole file into a string, opened by path or by name relative to a folder's descriptor.
 * The shared loop takes over the new descriptor and closes it at the end of the file or on a read
 * error.
 */
#include "core/read_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

namespace varnelle {

namespace {

std::string read_all(int fd) {
  // errno still holds the failed open's reason here.
  if (fd < 0) throw Error::io(std::error_code(errno, std::system_category()));
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw Error::io(std::error_code(err, std::system_category()));
    }
    if (got == 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string read_bytes(const std::filesystem::path& path) { return read_all(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::string read_bytes_at(int dir_fd, const char* name) {
  return read_all(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
}

}  // namespace varnelle
