// The Gemini translator, and the three texts that carry a translation request
// to a model: the system instruction, the user input and the reply schema.
// The `claude` translator sends the same three texts; the test replay's
// replies are read with Gemini's parse.
// Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/engines/text/translator.hpp"

namespace varnelle::gemini {

// Seven to nine lines, each "- " and one piece, joined by line feeds: what to
// write, the answer's shape, the rules of cues, glossary and speakers, then
// the register, the task, the unit budget (shorter, or fitting) and the
// context.
std::string instructions(const translator::Request& request);

// {"context", "glossary", "lines", "speakers"}: the lines as objects with
// their keys sorted and absent optionals left out. The task, language,
// register and fitting travel in the instruction.
json::Value input(const translator::Request& request);

// The reply's JSON schema: {"lines": [{"n": integer, "km": string}]}.
json::Value schema();

// The generateContent body for `request` with `model`: the input as the
// user's text, the schema as the reply's JSON schema, the instruction as the
// system instruction, and a low thinking level unless the model is a
// "gemini-2" one (which has no such setting).
json::Value body(const translator::Request& request, const std::string& model);

class Gemini final : public translator::Translator {
 public:
  explicit Gemini(std::string model, http::Limits limits = {}) : model_(std::move(model)), limits_(limits) {}
  // One generateContent call with body(), billed; the reply body unread.
  std::string translate(const translator::Request& request, const engines::Kept& kept, std::stop_token stop) override;
  // The answer text (gemini::text) read strictly as {"lines": [{"n", "km"}]}:
  // anything around the JSON, or a line without a cue number from 0 to
  // 4294967295 or without Khmer, is "the reply was not the JSON asked for".
  translator::Pairs parse(std::string_view reply) const override;

 private:
  std::string model_;
  http::Limits limits_;
};

}  // namespace varnelle::gemini
