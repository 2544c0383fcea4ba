// Starting a child program that cannot outlive the studio: it ends with the
// studio's process however that ends (a quit, a crash, kill -9), also when
// the thread that asked for it has ended long before. The caller prepares
// everything (argument and environment vectors, the three descriptors); what
// runs between the child's creation and its exec reads only that.
// This is the one system-specific step of the child-process service (see
// process.hpp); launch_linux.cpp holds the Linux form.
// Thread-safe: any thread may launch; launches are served one at a time.
#pragma once
#include <sys/types.h>

namespace varnelle::process {

struct Launch {
  const char* program;  // a path: no PATH search
  char* const* argv;    // null-terminated, argv[0] included
  char* const* envp;    // null-terminated, the child's whole environment
  int stdio[3];         // become the child's standard input, output and error
  const char* cwd;      // the child's working folder, or null for the studio's
};

// Starts the child in a process group of its own, with every signal at its
// default action and none blocked. Returns its pid; throws Error::io with the
// system's reason when it cannot be started (the program missing or not
// executable, the working folder missing).
pid_t launch(const Launch& what);

}  // namespace varnelle::process
