/*
 * Turns a translation request into a generateContent body and turns the reply back into numbered
 * Khmer lines. The wording of the rules goes into the system instruction, while the cues, context,
 * glossary and speakers travel as compact JSON in the user's text. The schema, the instruction's
 * description of the answer and the record readers here all describe one shape, so a changed key
 * has to change in all three. Sending and parsing share no state, so saved reply bytes can be
 * parsed by a different object.
 */
#include "core/engines/text/gemini.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/gemini.hpp"

namespace varnelle::gemini {
namespace {

using translator::Register;
using translator::Request;
using translator::Task;

// The fallback is a phrase that still reads well where the name is inserted, as in "from the
// source language into Khmer", so an unlisted code does not stop the request.
std::string language(const std::string& from) {
  if (from == "en") return "English";
  if (from == "zh") return "Chinese";
  return "the source language";
}

json::Value line_object(const translator::Line& line) {
  json::Value out = json::Value::object();
  if (line.km) out["km"] = *line.km;
  if (line.max_units) out["max_units"] = *line.max_units;
  out["n"] = line.n;
  if (line.speaker) out["speaker"] = *line.speaker;
  out["text"] = line.text;
  return out;
}

json::Value line_objects(const std::vector<translator::Line>& lines) {
  json::Value out = json::Value::array();
  for (const auto& line : lines) out.push_back(line_object(line));
  return out;
}

struct LineOut {
  std::uint32_t n = 0;
  std::string km;
};
struct Lines {
  std::vector<LineOut> lines;
};

// Reads one answered cue; both keys are needed, and the Lines reader below reaches this one
// through its vector.
void read_record(const json::Reader& r, LineOut& line) {
  r.expect_object("struct LineOut");
  line.n = r.get<std::uint32_t>("n");
  line.km = r.get<std::string>("km");
}

void read_record(const json::Reader& r, Lines& lines) {
  r.expect_object("struct Lines");
  lines.lines = r.get<std::vector<LineOut>>("lines");
}

}  // namespace

// Five fixed pieces come first, then one for the register and one for the task, then up to two
// more. Translate with fit_length and no context gives 5 + 1 + 1 + 1 + 1 = 9; Closer with neither
// fitting nor context gives 7.
std::string instructions(const Request& request) {
  const std::string from = language(request.from);
  std::vector<std::string> pieces = {
      fmt::format("You write Khmer lines for a film dub from {} subtitles. Each Khmer line is spoken by a voice "
                  "actor in place of the original line, inside the same cue.",
                  from),
      R"(Answer with JSON only: {"lines": [{"n": <cue number>, "km": "<Khmer>"}]}, one entry for every cue in )"
      R"("lines", with exactly the same cue numbers and no others.)",
      "Keep cues separate: never merge, split or move words between cues. Write the Khmer line only: no speaker "
      "tag, no quotes, no notes.",
      "When a glossary term appears, use its Khmer exactly. Names not in the glossary are written in Khmer script "
      "by sound.",
      R"(Each cue has a speaker tag (S1, S2...). Keep each speaker's way of talking consistent, and choose pronouns )"
      R"(and polite particles that fit who is speaking and to whom; "speakers" may say whether a speaker is male )"
      R"(or female.)",
  };
  switch (request.style) {
    case Register::Spoken:
      pieces.push_back("Register: natural spoken Khmer, the way people talk to each other in a film. Short, "
                       "idiomatic, not written-style.");
      break;
    case Register::Formal:
      pieces.push_back("Register: polite, formal Khmer, as in a news broadcast or official speech.");
      break;
    case Register::Literal:
      pieces.push_back(
          "Register: stay close to the source wording and sentence structure, while still correct Khmer.");
      break;
  }
  switch (request.task) {
    case Task::Translate:
      pieces.push_back(fmt::format(R"(Translate the "text" of each cue from {} into Khmer.)", from));
      break;
    case Task::Shorter:
      pieces.push_back(R"(Each cue has its current Khmer in "km". Rewrite it shorter so it can be said in less )"
                       R"(time, keeping the meaning and the speaker's tone. Drop filler before meaning.)");
      break;
    case Task::Closer:
      pieces.push_back(fmt::format(R"(Each cue has its current Khmer in "km". Rewrite it to follow the {} "text" )"
                                   R"(more closely, word for word where Khmer allows.)",
                                   from));
      break;
  }
  // Shorter explains the budget even when fit_length is false, because its lines may still carry
  // max_units.
  if (request.task == Task::Shorter || request.fit_length)
    pieces.push_back(R"("max_units" is how much Khmer fits in the cue's time, counted as consonants and )"
                     R"(independent vowels that start a syllable cluster (vowel signs and marks are free). Keep )"
                     R"(each line at or under its max_units by choosing shorter wording, not by dropping meaning.)");
  // An empty context adds a piece for Translate alone; the two rewriting tasks then say nothing
  // about context.
  if (!request.context.empty())
    pieces.push_back(R"("context" holds the lines just before these, with their Khmer. Use them for tone and )"
                     R"(continuity. Do not return them.)");
  else if (request.task == Task::Translate)
    pieces.push_back("Translate each cue on its own.");

  std::string out;
  // The line feed goes before every piece but the first, so the text has no trailing one.
  for (const auto& piece : pieces) {
    if (!out.empty()) out += '\n';
    out += "- " + piece;
  }
  return out;
}

// Context lines take the same form as the lines to answer, so only the key they sit under tells
// the model which ones to return.
json::Value input(const Request& request) {
  return json::Value{{"context", line_objects(request.context)},
                     {"glossary", request.glossary},
                     {"lines", line_objects(request.lines)},
                     {"speakers", request.speakers}};
}

json::Value schema() {
  const json::Value line = {
      {"type", "object"},
      {"properties", {{"n", {{"type", "integer"}}}, {"km", {{"type", "string"}}}}},
      {"required", json::Value::array({"n", "km"})},
  };
  return json::Value{
      {"type", "object"},
      {"properties", {{"lines", {{"type", "array"}, {"items", line}}}}},
      {"required", json::Value::array({"lines"})},
  };
}

json::Value body(const Request& request, const std::string& model) {
  json::Value config = {{"responseJsonSchema", schema()}, {"responseMimeType", "application/json"}};
  // A prefix test: "gemini-2.5-flash" is sent without thinkingConfig, and a name that does not
  // begin with "gemini-2" gets the low level.
  if (!model.starts_with("gemini-2")) config["thinkingConfig"] = {{"thinkingLevel", "LOW"}};
  const auto one_text = [](std::string text) {
    return json::Value::array({json::Value{{"text", std::move(text)}}});
  };
  // The input is serialised first and placed as a string, so the model receives the request as
  // text rather than as fields of the body.
  json::Value user = {{"parts", one_text(json::compact(input(request)))}, {"role", "user"}};
  return json::Value{
      {"contents", json::Value::array({std::move(user)})},
      {"generationConfig", std::move(config)},
      {"systemInstruction", {{"parts", one_text(instructions(request))}}},
  };
}

std::string Gemini::translate(const Request& request, const engines::Kept& kept, std::stop_token stop) {
  // The model name is used twice: body() looks at it only for the thinking level, and generate()
  // receives it for the call. `kept` goes along too, which is why TranslatorChoice::translate does
  // not keep a Gemini reply itself.
  return generate(model_, body(request, model_), kept, std::move(stop), keys::shared(), gemini::base(), limits_);
}

translator::Pairs Gemini::parse(std::string_view reply) const {
  // Taken outside the try, so a fault in the surrounding reply keeps its own message; only a fault
  // in the answer's JSON is reworded below.
  const std::string answer(utf8::trim(text(reply)));
  Lines lines;
  try {
    lines = json::read<Lines>(answer);
  } catch (const Error& e) {
    throw translator::not_the_json_asked_for(e);
  }
  translator::Pairs out;
  out.reserve(lines.lines.size());
  // Order and repeated cue numbers are passed on as they came; accept() is where a repeat is
  // refused.
  for (auto& line : lines.lines) out.emplace_back(line.n, std::move(line.km));
  return out;
}

}  // namespace varnelle::gemini
