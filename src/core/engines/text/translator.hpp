// The seam between the translation work and whatever writes the Khmer: one
// batch's request, the choice of translator, and the check of its reply.
// Sending and reading are two steps: translate() returns the raw reply bytes
// unread (the job saves them first), and parse() turns saved bytes into
// numbered Khmer lines without the network, so a resumed job never sends the
// same request twice. Every translator's lines then go through accept().
// Thread-safe: calls share nothing, and translators keep no state between
// calls.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/engines/billed.hpp"
#include "core/settings.hpp"
#include "platform/http.hpp"

namespace varnelle::translator {

// The kind of work: Khmer for the source text, or a rewrite of the current
// Khmer that is shorter to say or closer to the source.
enum class Task { Translate, Shorter, Closer };
// The style of Khmer.
enum class Register { Spoken, Formal, Literal };

// "Translate", "Shorter", "Closer": the form job ids are made from.
std::string_view debug_name(Task task);

void to_json(json::Ordered& j, Task task);  // "translate", "shorter", "closer"
void to_json(json::Value& j, Task task);
void read_record(const json::Reader& r, Task& task);
void to_json(json::Ordered& j, Register style);  // "spoken", "formal", "literal"
void to_json(json::Value& j, Register style);
void read_record(const json::Reader& r, Register& style);

// One cue as the translator sees it.
struct Line {
  std::uint32_t n = 0;
  std::optional<std::string> speaker;  // "S<number>"
  std::string text;                    // the source text
  std::optional<std::string> km;       // the current Khmer
  std::optional<std::uint32_t> max_units;
};

// One batch's question. Its compact JSON form (declared key order, absent
// optionals left out, maps in key order) is hashed to name cached replies, so
// it must never vary between runs.
struct Request {
  Task task = Task::Translate;
  std::string from;  // the source language code
  Register style = Register::Spoken;  // "register"
  bool fit_length = false;
  std::vector<Line> context;  // the cues before the batch, for tone only
  std::vector<Line> lines;    // the cues to answer, in cue order
  std::map<std::string, std::string> glossary;  // term → Khmer
  std::map<std::string, std::string> speakers;  // "S1" → the speaker's name
};

void to_json(json::Ordered& j, const Line& line);
void to_json(json::Ordered& j, const Request& request);
// The compact text of the request (what is hashed).
std::string compact(const Request& request);

// A reply's lines as (cue number, Khmer) in the reply's order.
using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;

// "the reply was not the JSON asked for (<the JSON reader's description>)":
// how the translators' parsers refuse an answer they cannot read.
Error not_the_json_asked_for(const Error& reading);

// A reply whose cue numbers matched: every requested cue is in one map.
struct Accepted {
  std::map<std::uint32_t, std::string> lines;   // usable, cleaned
  std::map<std::uint32_t, std::string> failed;  // unusable, with the reason
  bool operator==(const Accepted&) const = default;
};

// Judges a parsed reply against its request. A cue given twice, or numbers
// that differ from the request's lines (context lines do not count), refuse
// the whole reply with a message; anything else is judged line by line: a
// leading speaker tag ("[S2]") is cut, and an empty line or one in another
// script is unusable.
Accepted accept(const Request& request, const Pairs& reply);

class Translator {
 public:
  virtual ~Translator() = default;
  // Sends the request and returns the raw reply bytes. A translator that is
  // billed asks through the door (engines/billed.hpp), noted and kept as
  // `kept` says; the others send as they are. Throws Error::paused() soon
  // after `stop` fires; other failures are the translator's own.
  virtual std::string translate(const Request& request, const engines::Kept& kept, std::stop_token stop) = 0;
  // Pure: the numbered lines of saved reply bytes, or an Error.
  virtual Pairs parse(std::string_view reply) const = 0;
};

// The chosen translator: Gemini or the `claude` tool with a model name, or
// the test replay of a saved file. JSON: {"gemini":{"model":m}},
// {"claude":{"model":m}} or {"fixture":path}, written compact.
class TranslatorChoice {
 public:
  enum class Kind { Gemini, Claude, Fixture };

  TranslatorChoice() = default;
  static TranslatorChoice gemini(std::string model) { return TranslatorChoice(Kind::Gemini, std::move(model), {}); }
  static TranslatorChoice claude(std::string model) { return TranslatorChoice(Kind::Claude, std::move(model), {}); }
  static TranslatorChoice fixture(std::filesystem::path replay) {
    return TranslatorChoice(Kind::Fixture, {}, std::move(replay));
  }

  // The translator the user's settings choose: the test replay whenever
  // VARNELLE_TRANSLATE_FIXTURE is set (even to ""), else the `claude` tool
  // when translate_engine is exactly "claude", else Gemini.
  static TranslatorChoice from_settings(const Settings& settings);

  Kind kind() const { return kind_; }
  const std::string& model() const { return model_; }
  const std::filesystem::path& replay_path() const { return replay_; }

  // "Gemini · <model>", "Claude · <model> · subscription" or
  // "Test replay · nothing sent".
  std::string label() const;

  // A new translator of this choice, for one call. `limits` bound its waits on
  // the service: a Gemini request's connect and stall limits; for the
  // `claude` tool, the stall limit is how long it may run without a line of
  // output.
  std::unique_ptr<Translator> make(const http::Limits& limits = {}) const;
  std::string translate(const Request& request, const engines::Kept& kept, std::stop_token stop,
                        const http::Limits& limits = {}) const;
  Pairs parse(std::string_view reply) const;

  bool operator==(const TranslatorChoice&) const = default;

 private:
  TranslatorChoice(Kind kind, std::string model, std::filesystem::path replay)
      : kind_(kind), model_(std::move(model)), replay_(std::move(replay)) {}
  Kind kind_ = Kind::Gemini;
  std::string model_;
  std::filesystem::path replay_;
};

// A replay path that is not valid UTF-8 fails with
// "path contains invalid UTF-8 characters".
void to_json(json::Ordered& j, const TranslatorChoice& choice);
void to_json(json::Value& j, const TranslatorChoice& choice);
// Exactly the three forms above; a bare variant name is refused.
void read_record(const json::Reader& r, TranslatorChoice& choice);

}  // namespace varnelle::translator
