#include "core/settings.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/clock.hpp"
#include "base/files.hpp"

namespace varnelle {
namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return {};
}

Settings Settings::defaults() {
  Settings s;
  s.library_dir = home_dir() / "Movies" / "Varnelle";
  s.dont_ask_under_usd = 0;
  s.translate_engine = "gemini";
  s.gemini_model = "gemini-3.8-flash";
  s.claude_model = "sonnet";
  s.azure_region = "southeastasia";
  s.voice_engine = "azure";
  s.sorella_url = kSorellaDefaultUrl;
  s.tavik_url = kTavikDefaultUrl;
  return s;
}

void read_record(const json::Reader& r, Settings& out) {
  r.expect_object("struct Settings");
  Settings s = Settings::defaults();
  auto text = [&](const char* key, std::string& field) {
    if (r.value().contains(key)) field = r.get<std::string>(key);
  };
  if (r.value().contains("library_dir")) s.library_dir = r.get<fs::path>("library_dir");
  if (r.value().contains("dont_ask_under_usd")) s.dont_ask_under_usd = r.get<double>("dont_ask_under_usd");
  text("translate_engine", s.translate_engine);
  text("gemini_model", s.gemini_model);
  text("claude_model", s.claude_model);
  text("azure_region", s.azure_region);
  text("voice_engine", s.voice_engine);
  if (r.value().contains("rates")) {
    s.rates = r.get<std::map<std::string, double>>("rates");
    // A price below zero or not finite would put every quote under the
    // no-ask limit: such a price counts as not given, so the listed one applies.
    std::erase_if(s.rates, [](const auto& rate) { return !std::isfinite(rate.second) || rate.second < 0; });
  }
  text("sorella_url", s.sorella_url);
  text("sorella_email", s.sorella_email);
  text("tavik_url", s.tavik_url);
  text("tavik_email", s.tavik_email);
  out = std::move(s);
}

void to_json(json::Ordered& j, const Settings& s) {
  json::Ordered rates = json::Ordered::object();
  for (const auto& [key, usd] : s.rates) rates[key] = usd;
  j = json::Ordered{
      {"library_dir", json::path_text(s.library_dir)},
      {"dont_ask_under_usd", s.dont_ask_under_usd},
      {"translate_engine", s.translate_engine},
      {"gemini_model", s.gemini_model},
      {"claude_model", s.claude_model},
      {"azure_region", s.azure_region},
      {"voice_engine", s.voice_engine},
      {"rates", std::move(rates)},
      {"sorella_url", s.sorella_url},
      {"sorella_email", s.sorella_email},
      {"tavik_url", s.tavik_url},
      {"tavik_email", s.tavik_email},
  };
}

namespace {

// The settings in `file`; none when it is missing, cannot be read or does not read as settings.
std::optional<Settings> read_file(const fs::path& file) {
  try {
    return json::read<Settings>(read_bytes(file));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A settings file the studio could not read is moved aside before a save
// replaces it, so the user's hand-made settings are never lost unseen. A
// copy kept earlier is never replaced: a later one takes a name with the
// time in it.
void keep_unreadable(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec)) || read_file(file)) return;
  fs::path kept = file;
  kept += ".unreadable";
  const std::time_t t = static_cast<std::time_t>(now());
  std::tm local{};
  localtime_r(&t, &local);
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", local);
  try {
    for (int n = 1; !rename_if_free(file, kept); ++n) {
      kept = file;
      kept += fmt::format(".unreadable-{}{}", stamp, n > 1 ? fmt::format("-{}", n) : "");
    }
  } catch (const Error&) {
    if (!fs::exists(fs::symlink_status(file, ec))) return;  // another save moved it first
    throw;
  }
  std::fprintf(stderr, "%s\n",
               fmt::format("settings: {} could not be read; it is kept as {}", file.string(), kept.string()).c_str());
}

}  // namespace

Settings Settings::load(const fs::path& dir) { return read_file(dir / "settings.json").value_or(defaults()); }

void Settings::save(const fs::path& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(ec);
  json::Ordered j = *this;
  const std::string text = json::pretty(j);
  const fs::path file = dir / "settings.json";
  keep_unreadable(file);
  write_atomic(file, text);
}

}  // namespace varnelle
