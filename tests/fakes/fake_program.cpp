/*
 * Small process helpers for the fakes: they put scripts in place, change the environment for a
 * scope, watch a pid through /proc and read whole files. The environment belongs to the whole
 * process, so nested changes to one variable must end in reverse order.
 */
#include "fakes/fake_program.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::fakes {
namespace fs = std::filesystem;

fs::path write_program(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  // A program a test linked here (the system's Python, say) is replaced,
  // never written through.
  fs::remove(p);
  {
    // The inner block closes the file before anyone runs it; Linux refuses to execute a file still
    // open for writing.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, and a variable that was unset stays distinct from
  // an empty one.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

// The command name may itself hold a bracket, so the last one is sought: in "42 (sh) Z 1" it is at
// index 6 and the state at 8.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool becomes_gone(int pid) {
  return testing::within(testing::scaled(std::chrono::seconds(10)), [&] { return gone(pid); });
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace varnelle::fakes
