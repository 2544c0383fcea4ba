// Child processes: argument vectors only, never a shell, and no PATH search
// (the program is a path, as the helper lookup found it). Every child runs in
// its own process group, so a pause or a dropped handle kills it and all it
// started. No child outlives the studio: when the studio's process ends (a
// quit, a crash, kill -9), every child it started is killed with SIGKILL,
// whichever thread started it and whether or not that thread still runs.
// That reaches the children themselves, not what they started in turn.
// Standard output comes back as text (UTF-8, invalid sequences replaced) or,
// when the command asks, as the raw bytes (a picture, samples, a reply kept
// byte for byte); standard error always as text; lines handed to callers are
// the raw bytes.
// Thread-safe: any thread may start children; one Child is used by one thread
// at a time.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>


namespace varnelle::process {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets, none removes.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // Output::out keeps standard output's bytes as they came instead of text.
  bool raw_out = false;
  // Standard error goes into this file (created with 0666 before the process
  // mask, or emptied) instead of a pipe; Output::err is then empty.
  std::optional<std::filesystem::path> err_file = std::nullopt;
};

// How a child ended and what it said.
struct Output {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
  bool core_dumped = false;
  std::string out;               // standard output, whole: decoded, or raw when asked
  std::string err;               // standard error, whole, decoded
  bool success() const { return exit_code && *exit_code == 0; }
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when it did.
  std::string status_text() const;
  // Why a helper failed, in its own words: the last non-empty line of standard
  // error, else of standard output, else "no reason given".
  std::string reason() const;
};

// Runs `cmd` to completion with an empty standard input and both outputs
// captured. Throws Error::io when the program cannot be started. When `stop`
// fires first, the child's process group is killed and Error::paused() is
// thrown within ~100 ms.
Output run(const Command& cmd, std::stop_token stop = {});

// A started child with piped standard input, output and error.
class Child {
 public:
  // Starts `cmd` in a new process group. Throws Error::io when it cannot start.
  static Child start(const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // kills the process group if the child has not been waited for

  // Writes to the child's standard input. A child that no longer reads it
  // (it answered, or failed, without reading) ends the writing, not the call:
  // standard input is closed and false is returned, so the caller goes on to
  // judge the child by what it said and how it ended. Throws Error::io for
  // any other failure to write.
  bool write_stdin(std::string_view bytes);
  void close_stdin();

  // The next line of standard output, raw, without its line feed (a last
  // line without one counts too); none once standard output has ended.
  // Standard error is drained meanwhile and kept for wait(). When `stop`
  // fires first, kills the process group and throws Error::paused().
  std::optional<std::string> read_line(std::stop_token stop = {});
  // As read_line, but a stop leaves the child running: Error::paused() is
  // thrown and what had arrived of a line stays for the next read. For a
  // long-lived child that finishes its request whether or not anyone waits.
  std::optional<std::string> read_line_leaving(std::stop_token stop);

  // The next `size` bytes of standard output, raw, as they arrive: fewer
  // only once it has ended (empty then). Bytes handed out are let go, so a
  // long output (a film's samples) is never held whole. Standard error is
  // drained meanwhile and kept for wait(). When `stop` fires first, kills
  // the process group and throws Error::paused().
  std::string read_out(std::size_t size, std::stop_token stop = {});

  // Reads both outputs line by line until the child exits (standard error is
  // always drained, so a chatty child never blocks), handing each complete
  // line without its line end to the callbacks. Returns how it ended, with the
  // whole of both outputs. When `stop` fires first, kills the process group
  // and throws Error::paused() within ~100 ms.
  Output wait(std::stop_token stop = {},
              const std::function<void(std::string_view)>& on_out_line = {},
              const std::function<void(std::string_view)>& on_err_line = {});

  // Kills the process group now (SIGKILL) and reaps the child.
  void kill();
  int pid() const;

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The last line of `text` that is not empty after trimming ASCII white space
// at both ends (lines cut at line feeds, a carriage return before one
// dropped); none when every line is empty.
std::optional<std::string> last_nonempty_line(std::string_view text);

}  // namespace varnelle::process
