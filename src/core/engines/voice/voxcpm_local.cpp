/*
 * Runs a speech server as a child process and talks to it in JSON lines, and installs what that
 * server needs. A spoken line enters through say(), which takes the slot's lock, starts a server
 * if none is held, writes a request with a fresh id and reads until the reply with that id
 * arrives. Installing ends by writing a marker file; status() looks for that marker, and start()
 * refuses to run without it. Failures that end the server reach the caller with the last line of
 * its log, which start() has the child write.
 */
#include "core/engines/voice/voxcpm_local.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <utility>

#include "base/files.hpp"
#include "base/json_lenient.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/engines/voice/engine.hpp"
#include "platform/pausable.hpp"
#include "platform/process.hpp"

namespace varnelle::voxcpm_local {
namespace fs = std::filesystem;
using engines::SpeakError;

namespace {

constexpr const char* kNotInstalled =
    "VoxCPM2 is not installed on this computer. Install it in 4 Voice, or choose another engine.";

struct Server {
  process::Child child;
  // Raised before use, so a server's first request is 1. It lives beside the child because the
  // numbering begins again with each new process.
  std::uint64_t last_id = 0;
};

// The one server of the process and the lock every line takes.
struct Slot {
  // One permit. Waiting for it takes a stop token, so a line queued behind another can still be
  // paused.
  pausable::Semaphore lock{1};
  std::optional<Server> server;
};

Slot& slot() {
  static Slot s;
  return s;
}

fs::path program_path() { return dir() / "voxcpm_local.py"; }
fs::path cache() { return dir() / "hf"; }

process::Command model_download() {
  return {python(), {"-c", fmt::format("from huggingface_hub import snapshot_download; snapshot_download('{}')", kModel)},
          {}, {}};
}

// Paths travel as JSON text, which must be UTF-8.
std::string request_path(const fs::path& path) {
  if (!utf8::valid(path.native()))
    throw SpeakError::stop(Error::message(fmt::format(
        "The path {} cannot be sent to VoxCPM2 because its name is not valid UTF-8.", utf8::lossy(path.native()))));
  return path.native();
}

// Starts a server and reads until it is ready. The child is not stored until
// then, so a failure or a pause on the way kills it.
Server start(std::stop_token stop) {
  if (!status().installed) throw SpeakError::stop(Error::message(kNotInstalled));
  try {
    // Written again at every start, so the script that runs is the one built into this binary,
    // even if an older copy lies in the folder.
    write_atomic(program_path(), program_text());
  } catch (const Error& e) {
    throw SpeakError::stop(e);
  }
  process::Command cmd{python(), {program_path().string()}, {}, {}};
  cmd.env["HF_HOME"] = cache().string();
  // Keeps the Hugging Face library off the network, so the model must already be in the HF_HOME
  // cache, which step() fills by setting the same folder.
  cmd.env["HF_HUB_OFFLINE"] = "1";
  cmd.err_file = log();
  // An optional lets the child be made inside the try and still live through the loop below.
  std::optional<process::Child> child;
  try {
    child.emplace(process::Child::start(cmd));
  } catch (const Error& e) {
    throw SpeakError::stop(e);
  }
  for (;;) {
    std::optional<std::string> line;
    try {
      line = child->read_line(stop);
    } catch (const Error& e) {
      // A pause goes on unchanged so callers can tell it from a failure; other read errors become
      // a Stop.
      if (e.is_paused()) throw;
      throw SpeakError::stop(e);
    }
    if (!line) {
      child->kill();
      throw SpeakError::stop(stopped("it stopped while loading"));
    }
    const auto reply = json::parse_or_null(*line);
    // Output that is not a JSON object with a type, such as a stray message printed while loading,
    // is passed over.
    if (!reply.is_object() || !reply.contains("type")) continue;
    if (reply["type"] == "ready") return Server{std::move(*child), 0};
    if (reply["type"] == "error") {
      child->kill();
      const auto message = reply.find("message");
      throw SpeakError::stop(Error::message(message != reply.end() && message->is_string()
                                                ? message->get<std::string>()
                                                : std::string("VoxCPM2 could not start.")));
    }
  }
}

// The request line: keys in this order, compact, one line feed.
std::string request_line(std::uint64_t id, std::string_view text, const std::optional<std::string>& description,
                         const std::optional<fs::path>& clip, const fs::path& out) {
  std::string spoken(text);
  // Framing does not depend on this, since JSON would escape a line feed: "a\nb" is simply sent as
  // "a b".
  for (char& c : spoken)
    if (c == '\n') c = ' ';
  json::Ordered req = json::Ordered::object();
  // The clip and description keys are present in every request, as null when not given.
  req["clip"] = clip ? json::Ordered(request_path(*clip)) : json::Ordered(nullptr);
  req["description"] = description ? json::Ordered(*description) : json::Ordered(nullptr);
  req["id"] = id;
  req["out"] = request_path(out);
  req["text"] = spoken;
  try {
    // Text that is not valid UTF-8 makes dump throw. That happens before anything is written, so
    // the server stays usable and only the id is spent.
    return req.dump() + "\n";
  } catch (const json::Ordered::exception& e) {
    throw SpeakError::stop(Error::json(e.what()));
  }
}

// The server ended, or could not be written to or read from: it is dropped
// (and killed), so the next line starts a new one.
[[noreturn]] void lost(Slot& s) {
  // This destroys the Server that say() holds a reference to, which is sound only because this
  // function never returns there.
  s.server.reset();
  throw SpeakError::stop(stopped("it stopped"));
}

}  // namespace

fs::path dir() { return addons::home() / "voxcpm-local"; }
fs::path log() { return dir() / "voxcpm.log"; }
fs::path mark() { return dir() / "installed"; }
fs::path python() { return dir() / "venv" / "bin" / "python"; }

Status status() {
  std::error_code ec;
  // With an error code, a missing or unreadable marker answers false instead of throwing.
  return Status{fs::is_regular_file(mark(), ec), dir()};
}

void step(process::Command cmd, const std::string& what) {
  cmd.env["HF_HOME"] = cache().string();
  addons::step(cmd, what);
}

Status install() {
  const fs::path uv = addons::uv();
  std::error_code ec;
  fs::create_directories(dir(), ec);
  if (ec) throw Error::io(ec);
  // --allow-existing lets an install that broke off earlier run again over the environment it
  // left.
  step({uv, {"venv", "--quiet", "--allow-existing", "--python", std::string(addons::kPython), (dir() / "venv").string()}, {}, {}},
       "Making the Python environment");
  step({uv, {"pip", "install", "--quiet", "--torch-backend", "auto", "--python", python().string(), std::string(kPin)}, {}, {}},
       "Installing VoxCPM2");
  step(model_download(), "Downloading the VoxCPM2 model");
  // Reached only after each step succeeded, so a first install that fails partway leaves no marker
  // and still counts as not installed.
  std::ofstream marker(mark(), std::ios::binary | std::ios::trunc);
  marker << kPin;
  // Closed before the check because buffered bytes may fail to reach the disk only at this point.
  marker.close();
  if (!marker) throw Error::io(fmt::format("could not write {}", mark().string()));
  return status();
}

Status update() {
  if (!status().installed) return install();
  const fs::path uv = addons::uv();
  // No version is named, so the package may move past kPin; the marker's text is not compared
  // anywhere here, only its presence.
  step({uv, {"pip", "install", "--quiet", "--upgrade", "--torch-backend", "auto", "--python", python().string(), "voxcpm"}, {}, {}},
       "Updating VoxCPM2");
  step(model_download(), "Updating the VoxCPM2 model");
  // A line being voiced keeps its server; an idle one goes, so the next line
  // starts on the new version.
  stop_idle_server();
  return status();
}

bool stop_idle_server() {
  // The permit is held until return, so no line can start using the server while it is being
  // destroyed.
  auto permit = slot().lock.try_acquire();
  if (!permit) return false;
  slot().server.reset();
  return true;
}

Error stopped(std::string_view what) {
  std::string text;
  try {
    // The log may hold any bytes, so they are made valid UTF-8 before going into a message.
    text = utf8::lossy(read_bytes(log()));
  } catch (const Error&) { /* a missing log says nothing */ }
  return Error::failed("VoxCPM2 on this computer",
                       fmt::format("{}: {} (the whole log is {})", what,
                                   process::last_nonempty_line(text).value_or("no message"), log().string()));
}

void say(std::string_view text, const std::optional<std::string>& description, const std::optional<fs::path>& clip,
         const fs::path& out, std::stop_token stop) {
  Slot& s = slot();
  // Held to the end of the call and released on every way out, exceptions included.
  auto permit = s.lock.acquire(stop);
  // If start() throws, the slot stays empty and the next line tries again.
  if (!s.server) s.server.emplace(start(stop));
  Server& server = *s.server;
  const std::uint64_t id = ++server.last_id;
  const std::string line = request_line(id, text, description, clip, out);
  // A throw and a false result both leave this false, and both count as a lost server.
  bool written = false;
  try {
    written = server.child.write_stdin(line);
  } catch (const Error&) {
  }
  if (!written) lost(s);
  for (;;) {
    std::optional<std::string> answer;
    try {
      answer = server.child.read_line_leaving(stop);
    } catch (const Error& e) {
      if (e.is_paused()) throw;  // the server finishes this request; the next one skips its reply
      lost(s);
    }
    if (!answer) lost(s);
    const auto reply = json::parse_or_null(*answer);
    if (!reply.is_object()) continue;
    const auto rid = reply.find("id");
    // Skips replies to earlier, paused requests. If request 7 was paused, the next sends 8, reads
    // the reply to 7, passes over it and waits for 8. The type is checked first, so a missing,
    // negative or text id is skipped too.
    if (rid == reply.end() || !rid->is_number_unsigned() || rid->get<std::uint64_t>() != id) continue;
    // Any other type under this id, or none, counts as a failure of this line alone, and the
    // server is kept for the next one.
    if (reply.value("type", json::Value()) == "done") return;
    const auto message = reply.find("message");
    throw SpeakError::line_failed(fmt::format(
        "VoxCPM2 could not speak this line: {}",
        message != reply.end() && message->is_string() ? message->get<std::string>() : std::string("no reason given")));
  }
}

}  // namespace varnelle::voxcpm_local
