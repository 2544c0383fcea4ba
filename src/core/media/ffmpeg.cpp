#include "core/media/ffmpeg.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace varnelle::ffmpeg {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHomebrewMissing =
    "Homebrew was not found, and it is what installs the helper programs. Install it from "
    "https://brew.sh, then try again.";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The folders searched for helper programs, in order.
std::vector<fs::path> search_folders() {
  std::vector<fs::path> folders;
  // Taken as it stands: an empty value means the working folder.
  if (auto bin = env("VARNELLE_BIN_DIR")) folders.emplace_back(*bin);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) folders.push_back(self.parent_path());
  if (auto path = env("PATH")) {
    // An empty entry would mean the working folder: a program lying in
    // whatever folder the studio was started from must never be run.
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      auto entry = rest.substr(0, colon);
      if (!entry.empty()) folders.emplace_back(std::string(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  if (auto home = user_home()) folders.push_back(fs::path(*home) / ".local" / "bin");
  return folders;
}

// Rust-style float reading: the whole text is the number, no blanks, no hex.
std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // from_chars refuses values beyond the range; they read as infinities or 0.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) return value;
    return std::nullopt;
  }
  return value;
}

// A float cut to an unsigned integer: fraction dropped, saturating, NaN as 0.
template <class U>
U saturate(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(value);
}

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json::Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<std::uint32_t> whole_u32(const json::Value* v) {
  if (v && v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

double duration_of(const json::Value* v) {
  if (!v) return 0;
  if (v->is_string()) return parse_float(v->get_ref<const std::string&>()).value_or(0);
  if (v->is_number()) return v->get<double>();
  return 0;
}

std::uint64_t size_of(const json::Value* v) {
  if (!v) return 0;
  if (v->is_string()) {
    auto f = parse_float(v->get_ref<const std::string&>());
    return f ? saturate<std::uint64_t>(*f) : 0;
  }
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number()) return saturate<std::uint64_t>(v->get<double>());
  return 0;
}

std::optional<std::uint32_t> sample_rate_of(const json::Value* v) {
  if (!v) return std::nullopt;
  std::optional<double> f;
  if (v->is_string()) f = parse_float(v->get_ref<const std::string&>());
  else if (v->is_number()) f = v->get<double>();
  if (!f) return std::nullopt;
  return saturate<std::uint32_t>(*f);
}

std::optional<double> fps_of(const json::Value* v) {
  auto text = text_of(v);
  if (!text) return std::nullopt;
  auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto num = parse_float(std::string_view(*text).substr(0, slash));
  auto den = parse_float(std::string_view(*text).substr(slash + 1));
  if (!num || !den || !(*den > 0)) return std::nullopt;
  return *num / *den;
}

bool is_attached_picture(const json::Value& stream) {
  const json::Value* disposition = member(stream, "disposition");
  if (!disposition) return false;
  const json::Value* attached = member(*disposition, "attached_pic");
  return attached && attached->is_number_integer() && attached->get<std::int64_t>() == 1;
}

}  // namespace

std::optional<std::string> user_home() {
  if (auto home = env("HOME")) return home;
  return env("USERPROFILE");
}

fs::path find_tool(std::string_view name) {
  for (const fs::path& folder : search_folders()) {
    fs::path candidate = folder.empty() ? fs::path(name) : folder / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  throw Error::missing(std::string(name));
}

void to_json(json::Ordered& j, const ToolStatus& status) {
  j = json::Ordered::object();
  j["name"] = status.name;
  j["path"] = status.path ? json::Ordered(*status.path) : json::Ordered();
  j["version"] = status.version ? json::Ordered(*status.version) : json::Ordered();
}

ToolStatus tool_status(std::string_view name) {
  ToolStatus status{std::string(name), std::nullopt, std::nullopt};
  fs::path path;
  try {
    path = find_tool(name);
  } catch (const Error&) {
    return status;
  }
  status.path = process::lossy_utf8(path.native());
  const char* flag = (name == "uv" || name == "yt-dlp") ? "--version" : "-version";
  process::Output out;
  try {
    out = process::run({path, {flag}, {}, {}});
  } catch (const Error&) {
    return status;  // found but will not start: no version
  }
  if (out.out.empty()) return status;
  std::string_view line = out.out;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (auto copyright = line.find(" Copyright"); copyright != std::string_view::npos)
    line = line.substr(0, copyright);
  status.version = std::string(line);
  return status;
}

std::vector<ToolStatus> tool_statuses() {
  return {tool_status("ffmpeg"), tool_status("ffprobe"), tool_status("yt-dlp")};
}

namespace {

std::optional<std::string> formula_of(std::string_view name) {
  if (name == "uv") return "uv";
  if (name == "ffmpeg" || name == "ffprobe") return "ffmpeg";
  if (name == "yt-dlp") return "yt-dlp";
  return std::nullopt;
}

process::Output brew_run(const fs::path& brew, const char* verb, const std::string& formula,
                         const char* no_auto_update) {
  process::Command cmd{brew, {verb, formula}, {}, {}};
  cmd.env["HOMEBREW_NO_AUTO_UPDATE"] = no_auto_update;
  return process::run(cmd);
}


}  // namespace

ToolStatus manage(std::string_view name, Mode mode) {
  auto formula = formula_of(name);
  if (!formula) throw Error::message("`" + std::string(name) + "` is not a helper this app installs.");
  fs::path brew;
  try {
    brew = find_tool("brew");
  } catch (const Error&) {
    throw Error::message(kHomebrewMissing);
  }
  const bool install = mode == Mode::Install;
  process::Output last = brew_run(brew, install ? "install" : "upgrade", *formula, install ? "1" : "0");
  if (!install && !last.success() && (last.out + "\n" + last.err).find("not installed") != std::string::npos)
    last = brew_run(brew, "install", *formula, "0");

  ToolStatus status = tool_status(name);
  if (status.path && (install || last.success())) return status;
  throw Error::message("Homebrew could not " + std::string(install ? "install" : "update") + " " +
                       std::string(name) + ": " + last.reason());
}

ToolStatus install_tool(std::string_view name) { return manage(name, Mode::Install); }
ToolStatus update_tool(std::string_view name) { return manage(name, Mode::Upgrade); }

std::string helpers_line() {
  std::string line = "helpers:";
  for (const char* name : {"ffmpeg", "ffprobe", "yt-dlp"}) {
    std::string where;
    try {
      where = process::lossy_utf8(find_tool(name).native());
    } catch (const Error&) {
      where = "missing";
    }
    line += std::string(" ") + name + "=" + where;
  }
  return line;
}

// ---- media facts ---------------------------------------------------------

void to_json(json::Ordered& j, const MediaFacts& f) {
  auto opt = [](const auto& v) { return v ? json::Ordered(*v) : json::Ordered(); };
  j = json::Ordered::object();
  j["duration_s"] = f.duration_s;
  j["size_bytes"] = f.size_bytes;
  j["container"] = f.container;
  j["width"] = opt(f.width);
  j["height"] = opt(f.height);
  j["video_codec"] = opt(f.video_codec);
  j["fps"] = opt(f.fps);
  j["audio_codec"] = opt(f.audio_codec);
  j["audio_channels"] = opt(f.audio_channels);
  j["audio_sample_rate"] = opt(f.audio_sample_rate);
}

void read_record(const json::Reader& r, MediaFacts& out) {
  r.expect_object("struct MediaFacts");
  out.duration_s = r.get<double>("duration_s");
  out.size_bytes = r.get<std::uint64_t>("size_bytes");
  out.container = r.get<std::string>("container");
  out.width = r.get_optional<std::uint32_t>("width");
  out.height = r.get_optional<std::uint32_t>("height");
  out.video_codec = r.get_optional<std::string>("video_codec");
  out.fps = r.get_optional<double>("fps");
  out.audio_codec = r.get_optional<std::string>("audio_codec");
  out.audio_channels = r.get_optional<std::uint32_t>("audio_channels");
  out.audio_sample_rate = r.get_optional<std::uint32_t>("audio_sample_rate");
}

MediaFacts facts_from_report(const json::Value& report) {
  MediaFacts facts;
  if (const json::Value* format = member(report, "format")) {
    facts.duration_s = duration_of(member(*format, "duration"));
    facts.size_bytes = size_of(member(*format, "size"));
    facts.container = text_of(member(*format, "format_name")).value_or("");
  }
  const json::Value* streams = member(report, "streams");
  if (!streams || !streams->is_array()) return facts;
  bool have_video = false, have_audio = false;
  for (const json::Value& stream : *streams) {
    auto codec = text_of(member(stream, "codec_name"));
    auto type = text_of(member(stream, "codec_type"));
    if (type == "video" && !have_video) {
      if (is_attached_picture(stream)) continue;
      have_video = true;
      facts.video_codec = codec;
      facts.width = whole_u32(member(stream, "width"));
      facts.height = whole_u32(member(stream, "height"));
      facts.fps = fps_of(member(stream, "avg_frame_rate"));
    } else if (type == "audio" && !have_audio) {
      have_audio = true;
      facts.audio_codec = codec;
      facts.audio_channels = whole_u32(member(stream, "channels"));
      facts.audio_sample_rate = sample_rate_of(member(stream, "sample_rate"));
    }
  }
  return facts;
}

MediaFacts probe(const fs::path& file) {
  fs::path ffprobe = find_tool("ffprobe");
  process::Output out = process::run(
      {ffprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()}, {}, {}});
  if (!out.success()) {
    throw Error::failed("ffprobe", std::string(process::trim(out.err)));
  }
  return facts_from_report(json::parse(out.out));
}

}  // namespace varnelle::ffmpeg
