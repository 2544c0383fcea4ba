/*
 * Pins the exact text that passes between a translation request and Gemini, without a network
 * call. On the way out, a Request becomes the prompt, the input JSON and the answer schema, and
 * body() nests all three in one request. On the way back, text() unwraps the reply envelope and
 * Gemini::parse reads the JSON held inside it into cue-number and Khmer pairs. The expected
 * strings are spelled out in full here, so a change of wording or key order in the engine has to
 * be made in both places.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/engines/gemini.hpp"
#include "core/engines/text/gemini.hpp"
#include "fakes/http_server.hpp"
#include "support/error_text.hpp"

namespace varnelle::gemini {
namespace {
using testing::error_text;
using testing::FakeServer;
using translator::Line;
using translator::Pairs;
using translator::Register;
using translator::Request;
using translator::Task;

// Sets the number and the text alone. Speaker, current Khmer and max_units keep their defaults, so
// a test that needs them fills them in afterwards.
Line cue(std::uint32_t n, std::string text) {
  Line line;
  line.n = n;
  line.text = std::move(text);
  return line;
}

// The context cue is numbered 1 and the line to translate 2, so the two can be told apart in the
// output. With context false the context list stays empty, and indexing context[0] would be out of
// range.
Request request_of(Task task, std::string from, Register style, bool fit, bool context) {
  Request request;
  request.task = task;
  request.from = std::move(from);
  request.style = style;
  request.fit_length = fit;
  if (context) request.context.push_back(cue(1, "Before"));
  request.lines.push_back(cue(2, "Now"));
  return request;
}

// The five bullets that open the prompt for each task, with just the language name varying. The
// text ends in a newline, so whatever a caller appends starts as the sixth line.
std::string first_five(const std::string& language) {
  return "- You write Khmer lines for a film dub from " + language +
         " subtitles. Each Khmer line is spoken by a voice actor in place of the original line, inside the same "
         "cue.\n"
         R"(- Answer with JSON only: {"lines": [{"n": <cue number>, "km": "<Khmer>"}]}, one entry for every cue in )"
         R"("lines", with exactly the same cue numbers and no others.)"
         "\n"
         "- Keep cues separate: never merge, split or move words between cues. Write the Khmer line only: no "
         "speaker tag, no quotes, no notes.\n"
         "- When a glossary term appears, use its Khmer exactly. Names not in the glossary are written in Khmer "
         "script by sound.\n"
         R"(- Each cue has a speaker tag (S1, S2...). Keep each speaker's way of talking consistent, and choose )"
         R"(pronouns and polite particles that fit who is speaking and to whom; "speakers" may say whether a )"
         R"(speaker is male or female.)"
         "\n";
}

// Whole prompts compared letter by letter, covering three registers and two tasks. After the five
// shared bullets come the register, the task, and then the optional lines. The last bullet has no
// newline after it, which the line count in the next test relies on.
TEST(GeminiPrompt, InstructionGoldens) {
  EXPECT_EQ(instructions(request_of(Task::Translate, "en", Register::Spoken, false, false)),
            first_five("English") +
                "- Register: natural spoken Khmer, the way people talk to each other in a film. Short, idiomatic, "
                "not written-style.\n"
                R"(- Translate the "text" of each cue from English into Khmer.)"
                "\n"
                "- Translate each cue on its own.");
  // With neither fitting nor context, Closer adds nothing after its task bullet: five shared
  // lines, the register and the task make seven, the shortest prompt tested here.
  EXPECT_EQ(instructions(request_of(Task::Closer, "zh", Register::Formal, false, false)),
            first_five("Chinese") +
                "- Register: polite, formal Khmer, as in a news broadcast or official speech.\n"
                R"(- Each cue has its current Khmer in "km". Rewrite it to follow the Chinese "text" more closely, )"
                R"(word for word where Khmer allows.)");
  // Language codes are matched by case: "EN" is not taken for English and falls back to "the
  // source language". Both optional bullets are on here, which fixes their order: the max_units
  // budget first, context last.
  EXPECT_EQ(instructions(request_of(Task::Closer, "EN", Register::Literal, true, true)),
            first_five("the source language") +
                "- Register: stay close to the source wording and sentence structure, while still correct Khmer.\n"
                R"(- Each cue has its current Khmer in "km". Rewrite it to follow the the source language "text" )"
                R"(more closely, word for word where Khmer allows.)"
                "\n"
                R"(- "max_units" is how much Khmer fits in the cue's time, counted as consonants and independent )"
                R"(vowels that start a syllable cluster (vowel signs and marks are free). Keep each line at or under )"
                R"(its max_units by choosing shorter wording, not by dropping meaning.)"
                "\n"
                R"(- "context" holds the lines just before these, with their Khmer. Use them for tone and )"
                R"(continuity. Do not return them.)");
}

// Checks the shape of the prompt, by its line count and its last bullet, for mixes of task,
// fitting and context that the full texts above don't cover.
TEST(GeminiPrompt, SevenToNineLines) {
  struct Case { const char* name; Request request; std::size_t lines; const char* last; };
  // The base is seven lines: five shared, register, task. Shorter adds the budget bullet even with
  // fit_length false, giving 8, and context makes it 9. Translate ends either with the context
  // bullet or with "on its own", one in place of the other, so with fitting it comes to 9 both
  // ways.
  const Case cases[] = {
      {"shorter always has the budget line", request_of(Task::Shorter, "en", Register::Spoken, false, false), 8,
       "- \"max_units\""},
      {"shorter with context", request_of(Task::Shorter, "en", Register::Spoken, false, true), 9, "- \"context\""},
      {"translate with fitting and context", request_of(Task::Translate, "en", Register::Spoken, true, true), 9,
       "- \"context\""},
      {"translate with fitting, no context", request_of(Task::Translate, "en-US", Register::Spoken, true, false), 9,
       "- Translate each cue on its own."},
      {"closer with fitting, no context", request_of(Task::Closer, "en", Register::Spoken, true, false), 8,
       "- \"max_units\""},
  };
  for (const auto& c : cases) {
    const std::string text = instructions(c.request);
    // Newlines separate the bullets and none follows the last, so the number of lines is one more
    // than the number of newlines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, static_cast<long>(c.lines)) << c.name;
    EXPECT_THAT(text.substr(text.rfind('\n') + 1), ::testing::StartsWith(c.last)) << c.name;
  }
  // A code with a region is not cut down to its language: "en-US" gets the fallback wording, not
  // "English".
  EXPECT_THAT(instructions(request_of(Task::Translate, "en-US", Register::Spoken, true, false)),
              ::testing::HasSubstr("from the source language subtitles"));
}

// Follows one fully filled request through input(), schema() and body(), comparing compact JSON
// byte for byte.
TEST(GeminiPrompt, InputSchemaAndBody) {
  // Context must be switched on here, because the next line writes to context[0].
  Request request = request_of(Task::Shorter, "en", Register::Spoken, true, true);
  request.context[0].km = "\u1780";
  request.lines[0].speaker = "S2";
  request.lines[0].km = "\u1781";
  request.lines[0].max_units = 3;
  request.glossary = {{"Zed", "\u179f"}};
  request.speakers = {{"S2", "Lee"}};
  const std::string input_text =
      R"({"context":[{"km":"ក","n":1,"text":"Before"}],"glossary":{"Zed":"ស"},)"
      R"("lines":[{"km":"ខ","max_units":3,"n":2,"speaker":"S2","text":"Now"}],"speakers":{"S2":"Lee"}})";
  // Keys come out in alphabetical order, "km" before "n" before "text", whatever order the fields
  // were set in. Task, source language, register and fit_length are absent from this JSON; the
  // instructions carry them in words.
  EXPECT_EQ(json::compact(input(request)), input_text);
  const std::string schema_text =
      R"({"properties":{"lines":{"items":{"properties":{"km":{"type":"string"},"n":{"type":"integer"}},)"
      R"("required":["n","km"],"type":"object"},"type":"array"}},"required":["lines"],"type":"object"})";
  EXPECT_EQ(json::compact(schema()), schema_text);

  const json::Value flash = body(request, "gemini-3-flash");
  // The input travels as a string inside the body, so it is encoded twice:
  // compact(json::Value(input_text)) adds the outer quotes and escapes the inner ones. The schema,
  // by contrast, is nested as a plain object.
  EXPECT_EQ(json::compact(flash),
            R"({"contents":[{"parts":[{"text":)" + json::compact(json::Value(input_text)) +
                R"(}],"role":"user"}],"generationConfig":{"responseJsonSchema":)" + schema_text +
                R"(,"responseMimeType":"application/json","thinkingConfig":{"thinkingLevel":"LOW"}},)"
                R"("systemInstruction":{"parts":[{"text":)" + json::compact(json::Value(instructions(request))) +
                "}]}}");
  struct Case { const char* model; bool thinks; };
  // Model names that begin with "gemini-2" get no thinkingConfig. The match minds case, so
  // "Gemini-2.5" does get one, as does a name that stops at "gemini-".
  for (const auto& c : {Case{"gemini-2.5-flash", false}, Case{"gemini-2", false}, Case{"Gemini-2.5", true},
                        Case{"gemini-", true}, Case{"", true}})
    EXPECT_EQ(body(request, c.model)["generationConfig"].contains("thinkingConfig"), c.thinks) << c.model;
}

// Wraps an answer in the smallest envelope that text() accepts: one candidate, one part, no
// finishReason. The answer is stored as a string, so a malformed one still leaves the envelope
// itself valid JSON.
std::string reply_with(const std::string& answer) {
  return json::compact(json::Value{
      {"candidates", json::Value::array({json::Value{{"content", {{"parts", json::Value::array({{{"text", answer}}})}}}}})}});
}

TEST(GeminiText, TakesTheFirstCandidatesAnswer) {
  struct Case { const char* name; std::string reply; std::string answer; };
  // In the first case "a" and "b" are joined to "ab": the part marked as a thought is skipped, and
  // the part without text adds nothing. A later candidate's MAX_TOKENS does no harm, since the
  // first candidate alone is looked at.
  const Case cases[] = {
      {"parts joined, thoughts left out",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"plan","thought":true},{"text":"b"},{"thought":false}]}}]})",
       "ab"},
      {"only the first candidate", R"({"candidates":[{"content":{"parts":[{"text":"1"}]}},{"finishReason":"MAX_TOKENS"}]})",
       "1"},
      {"no content", R"({"candidates":[{"finishReason":"STOP"}]})", ""},
      {"unknown keys", R"({"candidates":[{"content":{"parts":[{"text":"x","y":1}],"role":"model"},"z":2}],"usage":{}})",
       "x"},
      {"another finish reason", R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.reply), c.answer) << c.name;

  struct Failure { const char* name; std::string reply; std::string error; };
  // A block reason is quoted in the brackets when there is one, otherwise "no answer" stands
  // there. MAX_TOKENS is refused even though text came with it, because half an answer can't be
  // used, while SAFETY as a finish reason was let through above.
  const Failure failures[] = {
      {"no candidates", "{}", "Gemini gave no answer (no answer)"},
      {"an empty list", R"({"candidates":[]})", "Gemini gave no answer (no answer)"},
      {"blocked", R"({"promptFeedback":{"blockReason":"SAFETY"}})", "Gemini gave no answer (SAFETY)"},
      {"cut at the limit", R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"MAX_TOKENS"}]})",
       "the reply was cut off at the length limit"},
      {"not JSON", "<html>", "could not read JSON: expected value at line 1 column 1"},
      {"not a reply", R"({"candidates":"x"})", "could not read JSON: invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& f : failures) EXPECT_THAT(error_text([&] { text(f.reply); }), ::testing::StartsWith(f.error)) << f.name;
}

TEST(GeminiParse, ReadsExactlyTheAskedJson) {
  struct Case { const char* name; std::string answer; Pairs pairs; };
  // White space around the JSON is accepted, but spaces inside "km" are handed on untouched, and
  // pairs keep the order of the reply. 4294967295 is the largest number a 32-bit cue number can
  // hold.
  const Case cases[] = {
      {"white space around", " \n{\"lines\":[{\"n\":2,\"km\":\" \u1780 \"},{\"n\":1,\"km\":\"\"}]}\n ",
       {{2, " \u1780 "}, {1, ""}}},
      {"extra keys", R"({"lines":[{"n":4294967295,"km":"k","why":"x"}],"note":1})", {{4294967295u, "k"}}},
      {"no lines", R"({"lines":[]})", {}},
  };
  const Gemini gemini("m");
  for (const auto& c : cases) EXPECT_EQ(gemini.parse(reply_with(c.answer)), c.pairs) << c.name;

  struct Failure { const char* name; std::string answer; };
  // Reading is strict: 3.0 is refused though it equals 3, 4294967296 is one past the 32-bit limit,
  // and a repeated "km" is an error, not a case of the last one winning.
  const Failure failures[] = {
      {"a code fence", "```json\n{\"lines\":[]}\n```"},
      {"a remark after", R"({"lines":[]} Done.)"},
      {"a negative number", R"({"lines":[{"n":-1,"km":"k"}]})"},
      {"a fraction", R"({"lines":[{"n":1.5,"km":"k"}]})"},
      {"a whole number written as a float", R"({"lines":[{"n":3.0,"km":"k"}]})"},
      {"too large", R"({"lines":[{"n":4294967296,"km":"k"}]})"},
      {"no Khmer", R"({"lines":[{"n":1}]})"},
      {"no lines", R"({"cues":[]})"},
      {"a key given twice", R"({"lines":[{"n":1,"km":"a","km":"b"}]})"},
  };
  for (const auto& f : failures)
    EXPECT_THAT(error_text([&] { gemini.parse(reply_with(f.answer)); }),
                ::testing::StartsWith("the reply was not the JSON asked for ("))
        << f.name;
  // The position counts inside the answer, not inside the envelope around it: column 17 is the
  // brace that closes the line object, where "km" is found to be missing.
  EXPECT_EQ(error_text([&] { gemini.parse(reply_with(R"({"lines":[{"n":1}]})")); }),
            "the reply was not the JSON asked for (missing field `km` at line 1 column 17)");
  // A fault in the envelope keeps its own message and is not reworded as bad JSON.
  EXPECT_EQ(error_text([&] { gemini.parse("{}"); }), "Gemini gave no answer (no answer)");
}

}  // namespace
}  // namespace varnelle::gemini
