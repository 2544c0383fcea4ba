#include "core/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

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
  if (r.value().contains("rates")) s.rates = r.get<std::map<std::string, double>>("rates");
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

Settings Settings::load(const fs::path& dir) {
  std::ifstream in(dir / "settings.json", std::ios::binary);
  if (!in) return defaults();
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return defaults();
  try {
    return json::read<Settings>(bytes.str());
  } catch (const Error&) {
    return defaults();
  }
}

void Settings::save(const fs::path& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(ec);
  json::Ordered j = *this;
  write_atomic(dir / "settings.json", json::pretty(j));
}

}  // namespace varnelle
