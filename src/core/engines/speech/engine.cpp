/*
 * Ties an EngineChoice to the engine that carries it out. One table holds the texts, names and
 * keys of the engines, while transcribe() and parse() switch on the kind and build a fresh engine
 * for the call. A choice is read in two ways: from_text() is lenient and falls back to Scribe,
 * whereas read_record() refuses what it does not know. The helpers for kept answers and language
 * codes serve the engines themselves.
 */
#include "core/engines/speech/engine.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <fmt/format.h>
#include <cstdlib>

#include "base/error.hpp"
#include "core/engines/speech/assemblyai.hpp"
#include "core/engines/speech/fixture.hpp"
#include "core/engines/speech/gemini.hpp"
#include "core/engines/speech/scribe.hpp"
#include "core/engines/speech/whisperx.hpp"

namespace varnelle::engines {
namespace {

// Every engine in one place. Indexed by EngineChoice::Kind.
struct Row {
  std::string_view text;  // its name in requests and records
  std::string_view id;    // price key and film records
  std::string_view name;  // in notes and messages
  std::string_view label;
  // Empty for an engine that runs without a key.
  std::optional<keys::KeyId> key;
};

// The rows must stand in the order of EngineChoice::Kind, since row() uses the kind as a plain
// index: Gemini is the third kind and so the third row. A new kind needs its row at the matching
// place.
constexpr Row kRows[] = {
    {"scribe", "scribe_v2", "Scribe v2", "Scribe v2 \u00B7 cloud", keys::KeyId::ElevenLabs},
    {"assemblyai", "assemblyai", "AssemblyAI", "AssemblyAI \u00B7 cloud", keys::KeyId::AssemblyAi},
    {"gemini", "gemini_transcribe", "Gemini 3.5 Transcribe", "Gemini 3.5 Transcribe \u00B7 cloud", keys::KeyId::Gemini},
    {"whisperx", "whisperx", "WhisperX", "WhisperX \u00B7 this computer", std::nullopt},
    {"fixture", "fixture", "the test engine", "Test replay \u00B7 nothing uploaded", std::nullopt},
};

const Row& row(EngineChoice::Kind kind) { return kRows[static_cast<int>(kind)]; }

// A template so that json::Value and json::Ordered get the same form: an object for the replay,
// which has to carry its path, and a plain string for the others.
template <typename Json>
void write_choice(Json& j, const EngineChoice& choice) {
  if (choice.kind() == EngineChoice::Kind::Fixture)
    j = Json::object({{"fixture", json::path_text(choice.replay_path())}});
  else
    j = std::string(row(choice.kind()).text);
}

// The engine a bare name selects: any but the test replay, which needs a file.
std::optional<EngineChoice> bare(std::string_view text) {
  for (const EngineChoice& choice :
       {EngineChoice::scribe(), EngineChoice::assemblyai(), EngineChoice::gemini(), EngineChoice::whisperx()})
    if (row(choice.kind()).text == text) return choice;
  return std::nullopt;
}

constexpr const char* kVariants = "`scribe`, `assemblyai`, `gemini`, `whisperx`, `fixture`";

}  // namespace

void forget_quietly(const paid::Shelf& shelf, const std::string& name) {
  try {
    shelf.forget(name);
  } catch (const Error&) {
    // Read again at the next ask.
  }
}

// The shelf's error is replaced by one that tells the user the answer is held and not paid for
// again; the caller still sees a failure and must not go on as if the answer were on disk.
void Paid::keep(std::string_view name, std::string answer, std::string_view what) const {
  try {
    shelf.keep(name, std::move(answer), what);
  } catch (const Error& e) {
    throw paid::held_until_resume(paid::sentence_start(what), e, "it is not paid for again");
  }
}

EngineChoice EngineChoice::fixture(std::filesystem::path replay) {
  EngineChoice choice(Kind::Fixture);
  choice.replay_ = std::move(replay);
  return choice;
}

EngineChoice EngineChoice::from_text(const std::optional<std::string>& text) {
  if (const char* replay = std::getenv("VARNELLE_TRANSCRIBE_FIXTURE")) return fixture(replay);
  // Text that names no engine gives Scribe, not an error. That includes "fixture", which bare()
  // does not know because a replay needs a path.
  const auto named = text ? bare(*text) : std::nullopt;
  return named.value_or(scribe());
}

std::string_view EngineChoice::id() const { return row(kind_).id; }
std::string_view EngineChoice::name() const { return row(kind_).name; }
std::string_view EngineChoice::label() const { return row(kind_).label; }
std::optional<keys::KeyId> EngineChoice::key_id() const { return row(kind_).key; }

std::string EngineChoice::transcribe(const std::filesystem::path& audio, const Hints& hints, const Paid& paid,
                                     std::stop_token stop) const {
  switch (kind_) {
    case Kind::Scribe:
      return scribe::Scribe().transcribe(audio, hints, paid, stop);
    case Kind::Fixture:
      return fixture::Fixture(replay_).transcribe(audio, hints, paid, stop);
    case Kind::AssemblyAi:
      return assemblyai::AssemblyAi().transcribe(audio, hints, paid, stop);
    case Kind::Gemini:
      return gemini_stt::GeminiStt().transcribe(audio, hints, paid, stop);
    case Kind::WhisperX:
      return whisperx::transcribe(audio, hints, {}, stop);
  }
  throw Error::message(std::string(label()) + " is not available in this build.");
}

Heard EngineChoice::parse(std::string_view reply) const {
  switch (kind_) {
    // Both kinds share one parser because a replay file holds a Scribe reply.
    case Kind::Scribe:
    case Kind::Fixture:
      return scribe::Scribe().parse(reply);
    case Kind::AssemblyAi:
      return assemblyai::AssemblyAi().parse(reply);
    case Kind::Gemini:
      return gemini_stt::GeminiStt().parse(reply);
    case Kind::WhisperX:
      return whisperx::parse(reply);
  }
  throw Error::message(std::string(label()) + " is not available in this build.");
}

void to_json(json::Value& j, const EngineChoice& choice) { write_choice(j, choice); }
void to_json(json::Ordered& j, const EngineChoice& choice) { write_choice(j, choice); }

// A string must be a bare name, so "gemini" is accepted and "fixture" is refused for want of its
// path. An object must have exactly one key: {"fixture": "a.json"} gives a replay, and {"gemini":
// null} means the same as "gemini".
void read_record(const json::Reader& r, EngineChoice& choice) {
  const json::Value& v = r.value();
  if (v.is_string()) {
    const auto name = v.get<std::string>();
    if (auto found = bare(name)) {
      choice = *found;
      return;
    }
    if (name == "fixture") r.fail("invalid type: unit variant, expected newtype variant");
    r.fail(fmt::format("unknown variant `{}`, expected one of {}", name, kVariants));
  }
  if (!v.is_object()) r.fail_type("enum EngineChoice");
  // Checked before begin() is read, as an empty object has no first key.
  if (v.size() != 1) r.fail("invalid type: map, expected map with a single key");
  const std::string name = v.begin().key();
  if (name == "fixture") {
    choice = EngineChoice::fixture(r.entry(name).as<std::filesystem::path>());
    return;
  }
  auto found = bare(name);
  if (!found) r.fail(fmt::format("unknown variant `{}`, expected one of {}", name, kVariants));
  // A bare engine takes no settings, so a value other than null is refused instead of being
  // dropped unseen.
  if (!v.begin().value().is_null()) r.entry(name).fail_type("unit variant");
  choice = *found;
}

std::string short_language(std::string_view code) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  // Only these codes need a table, because cutting would give "zh" for "zho" but "ch" for "chi"
  // and "cm" for "cmn".
  if (lower.size() == 3) {
    if (lower == "zho" || lower == "chi" || lower == "cmn" || lower == "yue") return "zh";
    if (lower == "eng") return "en";
  }
  // The first two characters, whole.
  std::size_t cut = 0;
  // n counts characters and cut counts bytes. The inner loop takes in UTF-8 continuation bytes, so
  // a character is never split: "pt-br" gives "pt", and two two-byte letters give four bytes.
  for (int n = 0; n < 2 && cut < lower.size(); ++n) {
    ++cut;
    while (cut < lower.size() && (static_cast<unsigned char>(lower[cut]) & 0xC0) == 0x80) ++cut;
  }
  return lower.substr(0, cut);
}

}  // namespace varnelle::engines
