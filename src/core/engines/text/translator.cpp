/*
 * Carries one translation request from the chosen translator to checked Khmer lines, and gives
 * requests and choices their JSON forms. A TranslatorChoice makes a fresh translator for each
 * translate or parse call, so nothing passes between the two steps except the reply bytes. The
 * parsed pairs then go to accept(), which first compares cue numbers for the whole batch and only
 * then judges each line. The request's JSON form is also its identity for cached replies, so key
 * names and their order matter here beyond mere layout.
 */
#include "core/engines/text/translator.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/text/claude.hpp"
#include "core/engines/text/fixture.hpp"
#include "core/engines/text/gemini.hpp"

namespace varnelle::translator {
namespace {

// Indexed by the enum's value when writing and searched when reading, so both tables must keep the
// order of their enum: Task::Shorter is 1 and gives "shorter".
constexpr const char* kTaskNames[] = {"translate", "shorter", "closer"};
constexpr const char* kRegisterNames[] = {"spoken", "formal", "literal"};

// The position of the matching name becomes the enum value. The match is exact, so "Shorter" is
// refused, with a message listing the names in table order.
template <class E, std::size_t N>
E variant_of(const json::Reader& r, const char* const (&names)[N], std::string_view type) {
  const json::Value& v = r.value();
  if (!v.is_string()) r.fail_type(fmt::format("enum {}", type));
  const auto name = v.get<std::string>();
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<E>(i);
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  r.fail(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

// "[S<0..255>]" at the start of `text`: the length of the tag, or 0.
std::size_t speaker_tag(std::string_view text) {
  // In "[S12] text" the bracket closes at index 4, "12" is read as the number and the result is 5.
  // "[S256]" does not fit eight bits, so it gives 0 and stays in the line.
  if (text.size() < 2 || text.substr(0, 2) != "[S") return 0;
  const auto close = text.find(']', 2);
  if (close == std::string_view::npos) return 0;
  return read_unsigned<std::uint8_t>(text.substr(2, close - 2)) ? close + 1 : 0;
}

// The Khmer blocks lie inside the first foreign range, so they have to be let through before the
// ranges are tested.
bool foreign(char32_t c) {
  if ((c >= 0x1780 && c <= 0x17FF) || (c >= 0x19E0 && c <= 0x19FF)) return false;  // Khmer, Khmer symbols
  return (c >= 0x0400 && c <= 0x1FFF) || (c >= 0x2E80 && c <= 0xD7FF);
}

// The first character of another script (Cyrillic to Greek Extended, CJK,
// Hangul, ...) in `text`, if any. Latin, Greek, punctuation, symbols, private
// use and emoji pass.
std::optional<std::string_view> foreign_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // utf8::next moves `i` past the character, so the slice holds all its bytes. The result is a
    // view into `text` and must not outlive it.
    const std::size_t start = i;
    if (foreign(utf8::next(text, i))) return text.substr(start, i - start);
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::uint32_t>& numbers) {
  return fmt::format("{}", fmt::join(numbers, ", "));
}

// One body serves both JSON types. Each kind gives an object with a single key, the form
// read_record insists on.
template <class J>
void write_choice(J& j, const TranslatorChoice& choice) {
  switch (choice.kind()) {
    case TranslatorChoice::Kind::Gemini: j = J{{"gemini", J{{"model", choice.model()}}}}; break;
    case TranslatorChoice::Kind::Claude: j = J{{"claude", J{{"model", choice.model()}}}}; break;
    case TranslatorChoice::Kind::Fixture: j = J{{"fixture", json::path_text(choice.replay_path())}}; break;
  }
}

}  // namespace

// Job ids are made from these spellings, so changing one changes the ids; the JSON names in
// kTaskNames are separate.
std::string_view debug_name(Task task) {
  switch (task) {
    case Task::Translate: return "Translate";
    case Task::Shorter: return "Shorter";
    case Task::Closer: return "Closer";
  }
  return "Translate";
}

void to_json(json::Ordered& j, Task task) { j = kTaskNames[static_cast<int>(task)]; }
void to_json(json::Value& j, Task task) { j = kTaskNames[static_cast<int>(task)]; }
void read_record(const json::Reader& r, Task& task) { task = variant_of<Task>(r, kTaskNames, "Task"); }
void to_json(json::Ordered& j, Register style) { j = kRegisterNames[static_cast<int>(style)]; }
void to_json(json::Value& j, Register style) { j = kRegisterNames[static_cast<int>(style)]; }
void read_record(const json::Reader& r, Register& style) {
  style = variant_of<Register>(r, kRegisterNames, "Register");
}

// The keys go in by hand in the order that gets hashed. Moving one, or writing null for an absent
// optional, would change the name of every cached reply whose request has such a line.
void to_json(json::Ordered& j, const Line& line) {
  j = json::Ordered::object();
  j["n"] = line.n;
  if (line.speaker) j["speaker"] = *line.speaker;
  j["text"] = line.text;
  if (line.km) j["km"] = *line.km;
  if (line.max_units) j["max_units"] = *line.max_units;
}

void to_json(json::Ordered& j, const Request& request) {
  j = json::Ordered::object();
  j["task"] = request.task;
  j["from"] = request.from;
  j["register"] = request.style;
  j["fit_length"] = request.fit_length;
  j["context"] = request.context;
  j["lines"] = request.lines;
  j["glossary"] = request.glossary;
  j["speakers"] = request.speakers;
}

// The Ordered type keeps the keys in the order to_json inserted them, which the hashed text relies
// on.
std::string compact(const Request& request) { return json::compact(json::Ordered(request)); }

Error not_the_json_asked_for(const Error& reading) {
  return Error::message(fmt::format("the reply was not the JSON asked for ({})", json::description(reading)));
}

Accepted accept(const Request& request, const Pairs& reply) {
  // Repeats are looked for first, because the set used for the comparison below would hide them.
  std::set<std::uint32_t> answered;
  for (const auto& [n, _] : reply)
    if (!answered.insert(n).second) throw Error::message(fmt::format("cue {} came back twice", n));

  std::set<std::uint32_t> asked;
  for (const auto& line : request.lines) asked.insert(line.n);
  // Both sets run in ascending order, so the message lists cues by number. Asked for 4, 5 and 6
  // and answered with 4, 6 and 9, it ends "missing cue 5; cue 9 not asked for".
  std::vector<std::uint32_t> missing, extra;
  for (auto n : asked)
    if (!answered.count(n)) missing.push_back(n);
  for (auto n : answered)
    if (!asked.count(n)) extra.push_back(n);
  if (!missing.empty() || !extra.empty()) {
    std::vector<std::string> problems;
    if (!missing.empty()) problems.push_back(fmt::format("missing cue {}", joined(missing)));
    if (!extra.empty()) problems.push_back(fmt::format("cue {} not asked for", joined(extra)));
    throw Error::message(
        fmt::format("the cue numbers did not match the request: {}", fmt::join(problems, "; ")));
  }

  Accepted out;
  for (const auto& [n, km] : reply) {
    // Trimmed once so that a tag stands at the very start, and again for the space after it. Only
    // one tag is cut, and a line that was nothing but "[S2]" ends up empty and fails. From here on
    // numbers are unique, so each emplace adds an entry.
    std::string_view text = utf8::trim(km);
    if (const auto tag = speaker_tag(text)) text = utf8::trim(text.substr(tag));
    if (text.empty()) {
      out.failed.emplace(n, "the line came back empty");
    } else if (const auto letter = foreign_character(text)) {
      out.failed.emplace(n, fmt::format("the line has `{}`, which is not Khmer script", *letter));
    } else {
      out.lines.emplace(n, text);
    }
  }
  return out;
}

TranslatorChoice TranslatorChoice::from_settings(const Settings& settings) {
  if (const char* replay = std::getenv("VARNELLE_TRANSLATE_FIXTURE")) return fixture(replay);
  if (settings.translate_engine == "claude") return claude(settings.claude_model);
  return gemini(settings.gemini_model);
}

std::string TranslatorChoice::label() const {
  switch (kind_) {
    case Kind::Gemini: return fmt::format("Gemini \u00b7 {}", model_);
    case Kind::Claude: return fmt::format("Claude \u00b7 {} \u00b7 subscription", model_);
    case Kind::Fixture: return "Test replay \u00b7 nothing sent";
  }
  return {};
}

// The replay takes no limits, as it waits on no service.
std::unique_ptr<Translator> TranslatorChoice::make(const http::Limits& limits) const {
  switch (kind_) {
    case Kind::Gemini: return std::make_unique<gemini::Gemini>(model_, limits);
    case Kind::Claude: return std::make_unique<claude::Claude>(model_, limits);
    case Kind::Fixture: return std::make_unique<Fixture>(replay_);
  }
  return nullptr;
}

std::string TranslatorChoice::translate(const Request& request, const engines::Kept& kept, std::stop_token stop,
                                        const http::Limits& limits) const {
  // If translate throws, nothing is kept here. The Gemini path has already been given `kept`, so
  // keeping its reply again below would do the work twice.
  std::string reply = make(limits)->translate(request, kept, std::move(stop));
  // Kept before anyone reads it, as the door keeps a billed one.
  if (kind_ != Kind::Gemini) engines::keep_of(kept)(reply);
  return reply;
}

// Default limits are enough, since parsing sends nothing.
Pairs TranslatorChoice::parse(std::string_view reply) const { return make()->parse(reply); }

void to_json(json::Ordered& j, const TranslatorChoice& choice) { write_choice(j, choice); }
void to_json(json::Value& j, const TranslatorChoice& choice) { write_choice(j, choice); }

void read_record(const json::Reader& r, TranslatorChoice& choice) {
  constexpr const char* kVariants = "`gemini`, `claude`, `fixture`";
  const json::Value& v = r.value();
  // A bare string is refused either way, but a known name gets a message about the missing content
  // instead of being called unknown.
  if (v.is_string()) {
    const auto name = v.get<std::string>();
    if (name == "gemini" || name == "claude") r.fail("invalid type: unit variant, expected struct variant");
    if (name == "fixture") r.fail("invalid type: unit variant, expected newtype variant");
    r.fail(fmt::format("unknown variant `{}`, expected one of {}", name, kVariants));
  }
  if (!v.is_object()) r.fail_type("enum TranslatorChoice");
  // Checked before the first key is taken, because an empty object has none.
  if (v.size() != 1) r.fail("invalid type: map, expected map with a single key");
  const std::string name = v.begin().key();
  const json::Reader inner = r.entry(name);
  if (name == "fixture") {
    // The fixture's value is the path itself, while the other two hold an object with a "model"
    // key.
    choice = TranslatorChoice::fixture(inner.as<std::filesystem::path>());
  } else if (name == "gemini" || name == "claude") {
    inner.expect_object("struct variant");
    auto model = inner.get<std::string>("model");
    choice = name == "gemini" ? TranslatorChoice::gemini(std::move(model)) : TranslatorChoice::claude(std::move(model));
  } else {
    r.fail(fmt::format("unknown variant `{}`, expected one of {}", name, kVariants));
  }
}

}  // namespace varnelle::translator
