/*
 * Builds a private Python environment and talks to the program inside it. Installing runs uv step
 * by step, fetches the models and writes a marker file last; that marker is what status() and
 * run() go by. A request writes the program, starts one interpreter, sends one line of JSON and
 * reads answer lines until a result or an error. separate() and transcribe() prepare the
 * parameters for run(). The state they share is the add-on folder on disk; the mutex covers
 * installs and updates but not requests.
 */
#include "core/addons/addons.hpp"

#include <fmt/format.h>
#include <mutex>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/media/helpers.hpp"

namespace varnelle::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled =
    "The offline add-on is not installed. Install it in Settings, or choose another engine.";
constexpr const char* kAddon = "The offline add-on";
// The fixed prepare request: `type` first, no params.
constexpr std::string_view kPrepareRequest = "{\"type\":\"request\",\"method\":\"prepare\"}\n";

// Installs and updates change one environment: they take turns.
std::mutex& install_mutex() {
  // Made on first use, which the language guarantees to happen once even when two threads arrive
  // together.
  static std::mutex mutex;
  return mutex;
}

fs::path program_path() { return dir() / "addons.py"; }

// Rewritten before every request, so the folder always holds this build's
// program. Written whole and renamed, so a request starting at the same
// moment never reads half a file.
void write_program() { write_atomic(program_path(), program_text()); }

// Used by run() and prepare() alike, so requests look for the models in the same cache folders the
// install filled.
process::Command interpreter() {
  process::Command cmd{python(), {program_path().string()}, {}, {}};
  env(cmd);
  return cmd;
}

// One pin per line without a final newline: "whisperx==3.8.6", then "demucs==4.1.0". status()
// checks that the file exists and does not read this text.
std::string marker_text() {
  std::string text;
  for (auto pin : kPins) {
    if (!text.empty()) text += "\n";
    text += pin;
  }
  return text;
}

// Paths travel as JSON text, which must be UTF-8.
std::string request_path(const fs::path& path) {
  if (!utf8::valid(path.native()))
    throw Error::message(fmt::format(
        "The path {} cannot be sent to the offline add-on because its name is not valid UTF-8. Rename it, "
        "then try again.",
        utf8::lossy(path.native())));
  return path.native();
}

// The caller must already hold install_mutex(). The mutex is not recursive, so calling install()
// from here or from update() would lock up.
Status install_locked() {
  fs::path uv_program = uv();
  std::error_code ec;
  fs::create_directories(dir(), ec);
  if (ec) throw Error::io(ec);
  // --allow-existing lets a retry after a half-finished install work over the environment that is
  // already there.
  step({uv_program, {"venv", "--quiet", "--allow-existing", "--python", std::string(kPython), (dir() / "venv").string()}, {}, {}},
       "Making the Python environment");
  // --python points uv at the environment's own interpreter, so the packages land there and not in
  // another Python. The torch backend "auto" leaves the choice of build to uv, to suit the
  // machine.
  process::Command packages{uv_program,
                            {"pip", "install", "--quiet", "--torch-backend", "auto", "--python", python().string()},
                            {},
                            {}};
  for (auto pin : kPins) packages.args.emplace_back(pin);
  step(packages, "Installing WhisperX and Demucs");
  prepare();
  // Must stay the last step. If anything before it throws during a first install, there is no
  // marker and the add-on still counts as not installed.
  write_atomic(mark(), marker_text());
  return status();
}

}  // namespace

fs::path home() {
  auto base = ffmpeg::user_home();
  if (!base || base->empty()) return ".varnelle";
  return fs::path(*base) / ".varnelle";
}

fs::path dir() { return home() / "offline-addon"; }
fs::path python() { return dir() / "venv" / "bin" / "python"; }
fs::path mark() { return dir() / "installed"; }

// Keeps downloaded models inside the add-on folder instead of the libraries' default caches in the
// user's home.
void env(process::Command& cmd) {
  cmd.env["HF_HOME"] = (dir() / "hf").string();
  cmd.env["TORCH_HOME"] = (dir() / "torch").string();
}

void to_json(json::Ordered& j, const Status& status) {
  j = json::Ordered::object();
  j["installed"] = status.installed;
  j["dir"] = utf8::lossy(status.dir.native());
}

Status status() {
  std::error_code ec;
  // The error_code form makes a missing or unreachable marker read as "not installed" instead of
  // throwing.
  return Status{fs::is_regular_file(mark(), ec), dir()};
}

fs::path uv() {
  try {
    return ffmpeg::find_tool("uv");
  } catch (const Error& e) {
    // Only a missing uv leads to an install; another kind of error is passed on. After installing,
    // the tool is looked up again, and a second failure goes to the caller.
    if (e.kind() != Error::Kind::Missing) throw;
  }
  ffmpeg::manage("uv", ffmpeg::Mode::Install);
  return ffmpeg::find_tool("uv");
}

void step(const process::Command& cmd, const std::string& what) {
  process::Output out = process::run(cmd);
  if (!out.success()) throw Error::failed(what, out.reason());
}

Status install() {
  std::lock_guard lock(install_mutex());
  return install_locked();
}

Status update() {
  std::lock_guard lock(install_mutex());
  // Without a marker there is nothing to upgrade, so the full install runs. It is install_locked()
  // because the lock is already held.
  if (!status().installed) return install_locked();
  process::Command upgrade{uv(),
                           {"pip", "install", "--quiet", "--upgrade", "--torch-backend", "auto", "--python",
                            python().string()},
                           {},
                           {}};
  // Cuts the version off, "whisperx==3.8.6" becoming "whisperx", so that --upgrade may go past the
  // pin. A pin without "==" would be passed whole, since find() then gives npos.
  for (auto pin : kPins) upgrade.args.emplace_back(pin.substr(0, pin.find("==")));
  step(upgrade, "Updating WhisperX and Demucs");
  // Packages can install and still fail to load together. Importing them now reports that as a
  // failed update and not in the middle of a later job.
  process::Command check{python(), {"-c", "import whisperx, demucs.separate"}, {}, {}};
  env(check);
  step(check, "Checking the updated add-on");
  return status();
}

// Libraries may print their own text among the answers. Text that is not a JSON object, an unknown
// type, or an Error while a field is read all give none, and run() goes on to the next line.
std::optional<Line> read_line(std::string_view text) {
  try {
    json::Document doc{std::string(text)};
    json::Reader r = doc.reader();
    if (!r.value().is_object()) return std::nullopt;
    auto type = r.get<std::string>("type");
    Line line{};
    if (type == "progress") {
      line.kind = Line::Kind::Progress;
      line.fraction = r.get<float>("fraction");
      line.note = r.get_or<std::string>("note", "");
    } else if (type == "result") {
      line.kind = Line::Kind::Result;
      line.value = r.field("value").value();
    } else if (type == "error") {
      line.kind = Line::Kind::Error;
      line.message = r.get<std::string>("message");
    } else {
      return std::nullopt;
    }
    return line;
  } catch (const Error&) {
    return std::nullopt;  // not an answer line: skipped
  }
}

json::Value run(std::string_view method, const json::Value& params, const Progress& progress,
                std::stop_token stop) {
  // Checked before anything is written or started, so a request without an installed add-on leaves
  // no files behind.
  if (!status().installed) throw Error::message(kNotInstalled);
  write_program();
  process::Child child = process::Child::start(interpreter());
  json::Value request = {{"type", "request"}, {"method", std::string(method)}, {"params", params}};
  child.write_stdin(json::compact(request) + "\n");
  // Closing the input tells the program that no second request will follow.
  child.close_stdin();

  // Returning or throwing drops the child, which kills it if it still runs.
  while (auto raw = child.read_line(stop)) {
    // Stricter than read_line(): bytes that are not UTF-8 end the whole request, while a valid
    // line that is no answer is skipped.
    if (!utf8::valid(*raw)) throw Error::io("stream did not contain valid UTF-8");
    auto line = read_line(*raw);
    if (!line) continue;
    switch (line->kind) {
      case Line::Kind::Progress:
        // An empty callback is allowed; progress is then dropped.
        if (progress) progress(line->fraction, line->note);
        break;
      case Line::Kind::Result:
        return std::move(line->value);
      case Line::Kind::Error:
        throw Error::failed(kAddon, line->message);
    }
  }
  // Reached when the output ends without a result or error line. Waiting collects the exit status
  // and the error output, whose last non-empty line becomes the reason, or "no message" when there
  // is none.
  process::Output out = child.wait(stop);
  throw Error::failed(kAddon, "it stopped (" + out.status_text() + ") without an answer: " +
                                  process::last_nonempty_line(out.err).value_or("no message"));
}

std::pair<fs::path, fs::path> separate(const fs::path& input, const fs::path& out, const Progress& progress,
                                       std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) throw Error::io(ec);
  json::Value params = {{"input", request_path(input)}, {"out", request_path(out)}};
  json::Value value = run("separate", params, progress, std::move(stop));
  // The answer is not taken on trust: a value that is no object, a missing key, a path that is no
  // string and a file that does not exist all give the same error, naming the key.
  auto stem = [&](const char* key) {
    const json::Value* v = value.is_object() && value.contains(key) ? &value[key] : nullptr;
    std::error_code missing;
    if (!v || !v->is_string() || !fs::is_regular_file(v->get<std::string>(), missing))
      throw Error::message(fmt::format("Demucs did not write its {} file.", key));
    return fs::path(v->get<std::string>());
  };
  // Looked up first, so when both files are missing the error names "vocals". The pair's order,
  // speech then rest, is what callers rely on.
  fs::path vocals = stem("vocals");
  return {vocals, stem("rest")};
}

json::Value transcribe(const fs::path& audio, const std::optional<std::string>& language,
                       std::optional<std::uint32_t> speakers, const std::optional<std::string>& hf_token,
                       const Progress& progress, std::stop_token stop) {
  // All four keys are sent each time; an option that is not set travels as null, not as a missing
  // key.
  json::Value params = {{"audio", request_path(audio)},
                        {"hf_token", json::or_null<json::Value>(hf_token)},
                        {"language", json::or_null<json::Value>(language)},
                        {"speakers", json::or_null<json::Value>(speakers)}};
  return run("transcribe", params, progress, std::move(stop));
}

// Cannot go through run(), which refuses to work until the marker exists, and the marker is
// written after this succeeds. Success is judged by a result line in the output, not by the exit
// status.
void prepare() {
  write_program();
  process::Child child = process::Child::start(interpreter());
  child.write_stdin(kPrepareRequest);
  process::Output out = child.wait();
  // The add-on writes its lines with a blank after each colon; no line is
  // read as an answer here.
  if (out.out.find("\"type\": \"result\"") != std::string::npos) return;
  throw Error::failed("Downloading the add-on's models", out.reason());
}

}  // namespace varnelle::addons
