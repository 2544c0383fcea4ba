/*
 * Holds the process's home path, name prefix and counter; use_fresh_home() has to run first, since
 * with an empty home temp_dir() would make its folders relative to the working directory.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace varnelle::testing {
namespace fs = std::filesystem;

namespace {
fs::path g_home;
std::string g_own;  // in a process on its parent's HOME, what keeps its folders apart from the parent's
std::atomic<int> g_counter{0};
}  // namespace

bool use_fresh_home() {
  const char* given = std::getenv("VARNELLE_TEST_HOME");
  std::string pattern = given ? given : (fs::temp_directory_path() / "varnelle-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the pattern is read only afterwards.
  if (!given && !mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  g_home = pattern;
  setenv("HOME", pattern.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_home / ".cache").c_str(), 1);
  unsetenv("USERPROFILE");
  if (given) g_own = "p" + std::to_string(::getpid()) + "-";
  return !given;
}

fs::path home() { return g_home; }

// Adds to an earlier prefix: "p412-" becomes "p412-f430-" in child 430.
void name_folders_apart() { g_own += "f" + std::to_string(::getpid()) + "-"; }

fs::path temp_dir(const std::string& hint) {
  fs::path p = g_home / "tmp" / (hint + "-" + g_own + std::to_string(g_counter++));
  // A folder that already exists is no error here, so the unique name is what keeps the result
  // empty.
  fs::create_directories(p);
  return p;
}

}  // namespace varnelle::testing
