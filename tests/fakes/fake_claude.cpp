/*
 * Writes a shell script that stands in for a command-line tool, and talks to it only through files
 * in a record folder beside it. The script reads its scripted output, error text, exit status and
 * hang flag from there, and leaves its arguments, environment, folder, input and pid there for the
 * accessors to read. Since nothing is cached in memory, an answer must be set before the run that
 * should give it, and the accessors describe the latest run.
 */
#include "fakes/fake_claude.hpp"

#include <algorithm>
#include <fstream>

#include "fakes/fake_program.hpp"

namespace varnelle::fakes {
namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

}  // namespace

FakeClaude::FakeClaude(fs::path dir, const std::string& name) : dir_(std::move(dir)) {
  // The tool's name is part of the folder's name, so two fakes in one folder keep separate
  // records.
  record_ = dir_ / ("." + name + "-record");
  fs::create_directories(record_);
  answer(R"({"is_error":false,"result":"","structured_output":{"lines":[]}})");
  const std::string r = record_.string();
  // Old argument files go first, so a shorter run leaves none from a longer one. Reading standard
  // input to its end comes before any output, so a caller that never closes it gets no answer.
  program_ = write_program(dir_, name,
                           "r='" + r + "'\n"
                           "rm -f \"$r\"/arg.*\n"
                           "echo $$ > \"$r/pid\"\n"
                           "echo $$ >> \"$r/runs\"\n"
                           "i=0\n"
                           "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > \"$r/arg.$i\"; done\n"
                           "echo $i > \"$r/argc\"\n"
                           "env > \"$r/env\"\n"
                           "pwd > \"$r/cwd\"\n"
                           "cat > \"$r/stdin\"\n"
                           "cat \"$r/out\"\n"
                           "cat \"$r/err\" >&2\n"
                           "if [ -e \"$r/hang\" ]; then while :; do sleep 1; done; fi\n"
                           "exit $(cat \"$r/code\")");
}

void FakeClaude::answer(const std::string& out, const std::string& err, int code, bool hang) {
  write(record_ / "out", out);
  write(record_ / "err", err);
  write(record_ / "code", std::to_string(code));
  // The file's presence alone is the flag; removing one that is not there is no error.
  if (hang) write(record_ / "hang", "");
  else fs::remove(record_ / "hang");
}

// Each argument has its own file, so line breaks inside one survive. Before the first run the
// count reads as 0 and the list is empty.
std::vector<std::string> FakeClaude::args() const {
  std::vector<std::string> out;
  const int count = std::atoi(slurp(record_ / "argc").c_str());
  for (int i = 1; i <= count; ++i) out.push_back(slurp(record_ / ("arg." + std::to_string(i))));
  return out;
}

std::string FakeClaude::env() const { return slurp(record_ / "env"); }

std::string FakeClaude::cwd() const {
  std::string text = slurp(record_ / "cwd");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string FakeClaude::input() const { return slurp(record_ / "stdin"); }

int FakeClaude::pid() const { return std::atoi(slurp(record_ / "pid").c_str()); }

bool FakeClaude::ran() const { return fs::exists(record_ / "pid"); }

// Each run appends one line, so three starts give three line ends.
int FakeClaude::runs() const {
  const std::string text = slurp(record_ / "runs");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace varnelle::fakes
