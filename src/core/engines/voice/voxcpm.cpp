#include "core/engines/voice/voxcpm.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <system_error>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json_lenient.hpp"
#include "base/utf8.hpp"
#include "core/addons/addons.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/voice/voxcpm_local.hpp"
#include "platform/http.hpp"
#include "platform/pausable.hpp"

namespace varnelle::voxcpm {
namespace fs = std::filesystem;
using engines::SpeakError;

namespace {

constexpr std::string_view kDesign = "design:";

// The paths the demo Space gave each description's uploaded clip, this run.
struct OnSpace {
  pausable::Semaphore lock{1};
  std::optional<std::map<std::string, std::string>> map;
};

OnSpace& on_space() {
  static OnSpace s;
  return s;
}

SpeakError away(std::string_view text) {
  return SpeakError::busy(fmt::format("The VoxCPM2 demo is not answering ({})", text));
}

http::Request limited(http::Request request) {
  request.time_limit = kTimeLimit;
  return request;
}

std::string clip_stem(std::string_view description) {
  return digest::sha256_hex(description).substr(0, 16);
}

void make_voices_dir() {
  std::error_code ec;
  fs::create_directories(voices_dir(), ec);
  if (ec) throw SpeakError::stop(Error::io(ec));
}

// Audio is fetched only from the Space itself: an address on another host
// (this computer, the local network) is no audio address of the Space's.
bool fetchable(const std::string& url, const std::string& base) {
  const auto from = http::origin(url);
  return from && from == http::origin(base);
}

// The audio of one call: call, result stream, download.
std::string generate(const std::string& base, const json::Value& body, std::stop_token stop) {
  const auto called = engines::exchange(
      limited({http::Method::Post, base + "/gradio_api/call/generate", {{"content-type", "application/json"}},
               http::Body::bytes(body.dump(), "application/json")}),
      stop);
  if (!called.response) throw away(called.failure);
  const auto answer = json::parse_or_null(called.response->body);
  const auto event = answer.is_object() ? answer.find("event_id") : answer.end();
  if (!answer.is_object() || event == answer.end() || !event->is_string())
    throw away(engines::status_words(called.response->status));

  const auto streamed = engines::exchange(
      limited({http::Method::Get, base + "/gradio_api/call/generate/" + event->get<std::string>()}), stop);
  if (!streamed.response) throw away(streamed.failure);
  auto result = outcome(streamed.response->text());
  if (auto* reason = std::get_if<std::string>(&result)) {
    if (reason->find("too long") != std::string::npos)
      throw SpeakError::line_failed(fmt::format("VoxCPM2 refused this line: {}", *reason));
    throw away(*reason);
  }
  const json::Value& value = std::get<json::Value>(result);
  if (!value.is_array() || value.empty() || !value[0].is_object() || !value[0].contains("url") ||
      !value[0]["url"].is_string() || !fetchable(value[0]["url"].get<std::string>(), base))
    throw SpeakError::line_failed("VoxCPM2 answered without audio. Retry this cue.");

  const auto fetched = engines::exchange(limited({http::Method::Get, value[0]["url"].get<std::string>()}), stop);
  if (!fetched.response) throw away(fetched.failure);
  if (!fetched.response->ok()) throw away(engines::status_words(fetched.response->status));
  return std::move(fetched.response->body);
}

// The uploaded path of the description's clip, rendering and uploading it
// when this run has not yet.
std::string clip(const std::string& base, const std::string& description, std::stop_token stop) {
  OnSpace& space = on_space();
  auto permit = space.lock.acquire(stop);
  if (!space.map) space.map.emplace();
  if (auto known = space.map->find(description); known != space.map->end()) return known->second;

  std::string bytes;
  std::string name = "voice.mp3";
  if (auto saved = saved_clip(description)) {
    try {
      bytes = read_bytes(*saved);
    } catch (const Error& e) {
      throw SpeakError::stop(e);
    }
    if (saved->extension() == ".wav") name = "voice.wav";
  } else {
    bytes = generate(base, request(kDesignSentence, description, std::nullopt), stop);
    make_voices_dir();
    try {
      write_atomic(voices_dir() / (clip_stem(description) + ".mp3"), bytes);
    } catch (const Error& e) {
      throw SpeakError::stop(e);
    }
  }

  http::Part part = http::Part::field("files", std::move(bytes));
  part.filename = name;
  const auto sent = engines::exchange(
      limited({http::Method::Post, base + "/gradio_api/upload", {}, http::Body::form({std::move(part)})}), stop);
  if (!sent.response) throw away(sent.failure);
  const auto list = json::parse_or_null(sent.response->body);
  if (!list.is_array() || list.empty() || !list[0].is_string()) throw away("it did not take the voice clip");
  for (const auto& item : list)
    if (!item.is_string()) throw away("it did not take the voice clip");
  const std::string path = list[0].get<std::string>();
  space.map->emplace(description, path);
  return path;
}

// This run's private folder for the local server's output, made once with
// mode 0700 so no other account can plant a file or a link in it.
fs::path private_temp() {
  static std::mutex mutex;
  static fs::path folder;
  std::lock_guard lock(mutex);
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
  std::string pattern = (fs::temp_directory_path(ec) / "varnelle-voxcpm-XXXXXX").string();
  if (ec) throw SpeakError::stop(Error::io(ec));
  if (!::mkdtemp(pattern.data())) throw SpeakError::stop(Error::io(std::error_code(errno, std::system_category())));
  folder = pattern;
  return folder;
}

// A scratch file of this writer's own beside `target`; one that cannot be
// made stops the job.
ScratchFile scratch(const fs::path& target, std::string_view ending) {
  try {
    return ScratchFile(target, ending);
  } catch (const Error& e) {
    throw SpeakError::stop(e);
  }
}

// The server's file in our scratch: the scratch is made empty before the
// server writes into it, so one left empty is a file the server never wrote.
void check_written(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw SpeakError::stop(Error::io(ec));
  if (size == 0) throw SpeakError::stop(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)));
}

std::string local(std::string_view text, const std::string& description, std::stop_token stop) {
  auto reference = saved_clip(description);
  if (!reference) {
    make_voices_dir();
    // Parts of voices whose making was killed in the middle, or that the
    // server wrote after a pause gave up on them, go; parts under way stay.
    remove_abandoned(voices_dir(), [](std::string_view name) { return writer_path_stem(name, "part.wav").has_value(); });
    const fs::path made = voices_dir() / (clip_stem(description) + ".wav");
    // A part of this writer's own: two jobs rendering one voice at once
    // never write into one file, and each puts only a whole one in place.
    const ScratchFile part = scratch(made, "part.wav");
    voxcpm_local::say(kDesignSentence, description, std::nullopt, part.path, stop);
    check_written(part.path);
    try {
      put_in_place(part.path, made);
    } catch (const Error& e) {
      throw SpeakError::stop(e);
    }
    reference = made;
  }
  // A file of its own for each line, so two jobs voicing at once never share one.
  const ScratchFile out = scratch(private_temp() / "line.wav", "wav");
  voxcpm_local::say(text, std::nullopt, reference, out.path, stop);
  check_written(out.path);
  try {
    return read_bytes(out.path);
  } catch (const Error& e) {
    throw SpeakError::stop(e);
  }
}

}  // namespace

fs::path voices_dir() {
  if (const char* set = std::getenv("VARNELLE_VOXCPM_VOICES")) return set;
  return addons::home() / "voxcpm-voices";
}

std::string api() { return engines::base_override("VARNELLE_VOXCPM_URL").value_or(kPublicBase); }

std::optional<fs::path> saved_clip(std::string_view description) {
  const std::string stem = clip_stem(description);
  for (const char* ext : {".mp3", ".wav"}) {
    const fs::path candidate = voices_dir() / (stem + ext);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

json::Value request(std::string_view text, std::string_view description, const std::optional<std::string>& path) {
  std::string spoken(text);
  for (char& c : spoken)
    if (c == '\n') c = ' ';
  json::Value file = nullptr;
  if (path) {
    file = json::Value::object();
    file["meta"] = {{"_type", "gradio.FileData"}};
    file["path"] = *path;
  }
  return {{"data", json::Value::array({spoken, path ? std::string() : std::string(description), file, false, "", 2.0})}};
}

std::variant<json::Value, std::string> outcome(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const auto nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    stream.remove_prefix(nl + 1);
  }
  // The data line after the last event line of `name`.
  auto data_of = [&](std::string_view name) -> std::optional<std::string_view> {
    const std::string event = fmt::format("event: {}", name);
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == event) at = i;
    if (!at) return std::nullopt;
    for (std::size_t i = *at + 1; i < lines.size(); ++i)
      if (lines[i].size() >= 6 && lines[i].substr(0, 6) == "data: ") return lines[i].substr(6);
    return std::nullopt;
  };
  if (auto data = data_of("complete")) {
    try {
      return json::parse(*data);
    } catch (const Error& e) {
      return fmt::format("its answer could not be read ({})", json::description(e));
    }
  }
  if (auto data = data_of("error")) {
    const auto value = json::parse_or_null(*data);
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.contains("error") && value["error"].is_string())
      return value["error"].get<std::string>();
    return std::string("it gave no reason");
  }
  return std::string("the answer stopped before the audio came");
}

void forget_uploads(std::stop_token stop) {
  OnSpace& space = on_space();
  auto permit = space.lock.acquire(stop);
  space.map.reset();
}

std::string VoxCpm::speak(std::string_view text, std::string_view voice, std::int8_t, float, std::stop_token stop) {
  const std::size_t letters = utf8::count(text);
  if (letters > kMaxLetters)
    throw SpeakError::line_failed(
        fmt::format("This line has {} letters; VoxCPM2 takes at most {}. Split the cue.", letters, kMaxLetters));
  if (voice.substr(0, kDesign.size()) != kDesign)
    throw SpeakError::stop(
        Error::message(fmt::format("`{}` is not a VoxCPM2 voice. Choose a voice for this speaker again.", voice)));
  const std::string description(voice.substr(kDesign.size()));
  if (local_) return local(text, description, stop);

  const std::string base = api();
  const std::string path = clip(base, description, stop);
  try {
    return generate(base, request(text, description, path), stop);
  } catch (const SpeakError&) {
    forget_uploads(stop);
    throw;
  }
}

}  // namespace varnelle::voxcpm
