// Test support: the offline add-on as installed, its own program run by the
// system's Python with the stub modules of tests/fakes/python in place of
// WhisperX, Demucs and torch; the stubs log their calls to `calls`.
#pragma once
#include <filesystem>
#include <fstream>

#include "core/addons/addons.hpp"
#include "fakes/fake_program.hpp"
#include "support/temp_home.hpp"

namespace varnelle::testing {

struct StubAddon {
  std::filesystem::path stubs =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "fakes" / "python";
  std::filesystem::path calls = temp_dir("calls") / "calls.log";
  fakes::ScopedEnv python_path{"PYTHONPATH", stubs.string()};
  fakes::ScopedEnv stub_log{"STUB_LOG", calls.string()};
  fakes::ScopedEnv no_bytecode{"PYTHONDONTWRITEBYTECODE", "1"};  // keep the source tree clean

  StubAddon() {
    std::filesystem::remove_all(addons::dir());
    std::filesystem::create_directories(addons::python().parent_path());
    std::ofstream(addons::mark()) << "";
    std::filesystem::create_symlink("/usr/bin/python3", addons::python());
  }
};

}  // namespace varnelle::testing
