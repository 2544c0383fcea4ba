// Fake helper programs for tests: small shell scripts written into a folder,
// for the programs that cannot run here (brew, uv, the add-on's interpreter),
// and a scoped change of one environment variable.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace varnelle::fakes {

// Writes `dir`/`name` as an executable "#!/bin/sh" script with `body`,
// replacing what is there (a link included) rather than writing through it.
std::filesystem::path write_program(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& body);

// Sets (or, with none, removes) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// True when no live process has this pid (a zombie awaiting its reaper
// counts as gone); becomes_gone() allows it a second to go.
bool gone(int pid);
bool becomes_gone(int pid);

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& file);

}  // namespace varnelle::fakes
