// Test support: a fresh HOME per test process, and temporary folders.
#pragma once
#include <filesystem>
#include <string>

namespace varnelle::testing {

// Points HOME and the XDG folders at a new empty folder under the system's
// temporary folder; called once by the test main. A process the test started
// to stand in for a studio on the same folders takes its parent's HOME,
// which the parent names in VARNELLE_TEST_HOME; false then.
bool use_fresh_home();

// The HOME chosen by use_fresh_home().
std::filesystem::path home();

// A new empty folder inside the test's HOME, named after `hint`.
std::filesystem::path temp_dir(const std::string& hint = "t");

// In a process forked from the test: names the folders temp_dir() makes from
// now on apart from those of the process it was forked from and of its other
// children, which count from the same number.
void name_folders_apart();

}  // namespace varnelle::testing
