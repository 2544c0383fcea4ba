// The user's settings: twelve keys in settings.json in the configuration
// folder. load() never fails: a missing or faulty file gives the defaults.
// An own price below zero or not finite reads as not given.
// No copy stays in memory; every user loads the file afresh.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "base/json.hpp"

namespace varnelle {

struct Settings {
  std::filesystem::path library_dir;
  double dont_ask_under_usd = 0;
  std::string translate_engine;
  std::string gemini_model;
  std::string claude_model;
  std::string azure_region;
  std::string voice_engine;
  std::map<std::string, double> rates;  // price key → dollars per unit
  std::string sorella_url;
  std::string sorella_email;
  std::string tavik_url;
  std::string tavik_email;

  // The defaults, the library folder taken from HOME (else USERPROFILE).
  static Settings defaults();
  // settings.json in `dir`, else the defaults; never fails, never writes.
  static Settings load(const std::filesystem::path& dir);
  // Writes settings.json in `dir`, creating `dir` first. A settings.json
  // that does not read is first moved aside to settings.json.unreadable (or,
  // when an earlier copy holds that name, settings.json.unreadable-<time>),
  // with one line on standard error. Throws Error.
  void save(const std::filesystem::path& dir) const;
};

inline constexpr const char* kSorellaDefaultUrl = "https://admin.sorella.tv";
inline constexpr const char* kTavikDefaultUrl = "https://admin.tavik.tv";

// Reads a settings record; any fault rejects it whole (Error::json).
void read_record(const json::Reader& r, Settings& out);
void to_json(json::Ordered& j, const Settings& s);

// The user's home folder: HOME, else USERPROFILE (set but empty counts as
// set); empty when neither is set.
std::filesystem::path home_dir();

}  // namespace varnelle
