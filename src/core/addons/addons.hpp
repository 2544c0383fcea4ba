// The offline add-on: a Python 3.12 environment made with uv in the
// application home, holding WhisperX and Demucs, driven one request per
// process through the add-on program addons.py (carried inside the binary).
// install() and update() take turns (one at a time, process-wide); requests
// run side by side, each in its own process, which a stop kills at once.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "platform/process.hpp"

namespace varnelle::addons {

// The versions an install asks for, in this order; the marker holds them.
inline constexpr std::string_view kPins[] = {"whisperx==3.8.6", "demucs==4.1.0"};
inline constexpr std::string_view kPython = "3.12";

// The application home: HOME (else USERPROFILE) joined with ".varnelle"; the
// relative ".varnelle" when neither is set or the value is empty. Shared with
// the local voice engine. Creates nothing.
std::filesystem::path home();
// "offline-addon" in the home, its interpreter "venv/bin/python", its marker "installed".
std::filesystem::path dir();
std::filesystem::path python();
std::filesystem::path mark();
// Sets HF_HOME and TORCH_HOME (the add-on folder's "hf" and "torch") on `cmd`.
void env(process::Command& cmd);

struct Status {
  bool installed = false;
  std::filesystem::path dir;
};
void to_json(json::Ordered& j, const Status& status);

// Never fails: installed when the marker is a regular file.
Status status();

// The uv program, installed with Homebrew when it is missing.
std::filesystem::path uv();
// Runs `cmd` to completion; Error::failed(what, last line it said) unless it
// exits with 0; Error::io when it cannot start.
void step(const process::Command& cmd, const std::string& what);

// Blocking; each returns the new status or throws the first failure.
Status install();
Status update();

// The add-on program's text, as built into the binary.
std::string_view program_text();

// Called for every progress line, in order; the fraction is as the add-on
// sent it (callers clamp it to 0..1).
using Progress = std::function<void(float fraction, const std::string& note)>;

// One request: writes the program, starts the interpreter, sends
// {method, params, type} and answers the value of the result line. Throws
// Error::message when the add-on is not installed, Error::failed("The offline
// add-on", …) for an error line or a process that stopped without an answer,
// Error::io for a program that cannot be written or started, and
// Error::paused() when `stop` fires (the process is killed at once).
json::Value run(std::string_view method, const json::Value& params, const Progress& progress,
                std::stop_token stop = {});

// Demucs: splits `input` into speech and the rest under `out`; answers the
// two files (speech, rest).
std::pair<std::filesystem::path, std::filesystem::path> separate(const std::filesystem::path& input,
                                                                 const std::filesystem::path& out,
                                                                 const Progress& progress,
                                                                 std::stop_token stop = {});

// WhisperX: {language, segments} of `audio`; `language` none to detect,
// `speakers` none for no bound, speaker labels only with a Hugging Face token.
json::Value transcribe(const std::filesystem::path& audio, const std::optional<std::string>& language,
                       std::optional<std::uint32_t> speakers, const std::optional<std::string>& hf_token,
                       const Progress& progress, std::stop_token stop = {});

// Fetches the models at the end of an install. Blocking, not stoppable.
void prepare();

// One answer line of the add-on, or none when the line is not one.
struct Line {
  enum class Kind { Progress, Result, Error } kind;
  float fraction = 0;
  std::string note;     // progress
  json::Value value;    // result
  std::string message;  // error
};
std::optional<Line> read_line(std::string_view text);

}  // namespace varnelle::addons
