// A fake `claude` command-line tool for tests of the claude translator: a
// script that records what it was run with (each argument, its environment,
// its working folder, its standard input and its pid) and answers with a
// scripted standard output, standard error and exit status. Put its folder
// in VARNELLE_BIN_DIR, or write it into the home folder, to have it found.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace varnelle::fakes {

class FakeClaude {
 public:
  // Writes the script as `dir`/`name` (default "claude").
  explicit FakeClaude(std::filesystem::path dir, const std::string& name = "claude");

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& dir() const { return dir_; }

  // What the next runs print and how they exit. `hang` keeps the tool
  // running (after it has read its input) until it is killed.
  void answer(const std::string& out, const std::string& err = "", int code = 0, bool hang = false);

  // What the last run was given.
  std::vector<std::string> args() const;
  std::string env() const;  // `env` output, one NAME=value a line
  std::string cwd() const;
  std::string input() const;
  int pid() const;  // 0 before the first run
  bool ran() const;
  int runs() const;  // how many times it was started

 private:
  std::filesystem::path dir_;
  std::filesystem::path record_;
  std::filesystem::path program_;
};

}  // namespace varnelle::fakes
