/*
 * Checks the engine-neutral half of translation: how a request is written as JSON, how a reply is
 * judged, and how the engine is chosen and stored. A TranslatorChoice turns a request into a raw
 * reply with translate(), parse() reads that into pairs, and accept() first matches the cue
 * numbers against the request and then judges each line by itself. The replay tests run this whole
 * path from a file, with no service involved. Environment variables select the replay and set its
 * delay, so each is set through a ScopedEnv that lasts just as long as the calls that need it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/engines/text/fixture.hpp"
#include "core/engines/text/translator.hpp"
#include "core/settings.hpp"
#include "fakes/fake_program.hpp"
#include "support/kept.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::translator {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;

// A cue without speaker, Khmer or budget, as a fresh subtitle line would be. The default text
// serves tests that look at nothing but the numbers.
Line cue(std::uint32_t n, std::string text = "Hello") {
  Line line;
  line.n = n;
  line.text = std::move(text);
  return line;
}

// A request from English for these cue numbers, in the order given. Task and register keep their
// defaults, translate and spoken, so a test of another task must set it.
Request asking(std::initializer_list<std::uint32_t> numbers) {
  Request request;
  request.from = "en";
  for (auto n : numbers) request.lines.push_back(cue(n));
  return request;
}

// Fixes the bytes of a request. Fields stand in a set order that is not alphabetical, so a sorted
// JSON object would not pass.
TEST(TranslatorRequest, CompactBytesInDeclaredOrderWithoutAbsentFields) {
  Request request;
  request.task = Task::Shorter;
  request.from = "zh";
  request.style = Register::Literal;
  request.fit_length = true;
  Line before = cue(3, "Before");
  before.speaker = "S1";
  before.km = "\u1780";
  request.context.push_back(before);
  // Holds a quote, a backslash, a newline, a tab and an accented letter. The first four must come
  // out escaped, while the letter stays as plain UTF-8.
  Line line = cue(4, "He said \"hi\"\\\n\t\u00e9");
  line.speaker = "S2";
  line.km = "\u1781\u17d2\u1782";
  line.max_units = 7;
  request.lines.push_back(line);
  // This cue shows what happens to unset fields: it is written as n and text alone, with no null
  // or empty speaker, km or max_units.
  request.lines.push_back(cue(5, "Bare"));
  // Given out of order on purpose: Anna is written before Zed. The speakers below sort as text
  // too, not by number, so "S10" comes before "S2".
  request.glossary = {{"Zed", "\u179f"}, {"Anna", "\u17a2"}};
  request.speakers = {{"S2", "Lee"}, {"S10", "Kim"}};
  EXPECT_EQ(compact(request),
            "{\"task\":\"shorter\",\"from\":\"zh\",\"register\":\"literal\",\"fit_length\":true,"
            "\"context\":[{\"n\":3,\"speaker\":\"S1\",\"text\":\"Before\",\"km\":\"\u1780\"}],"
            "\"lines\":[{\"n\":4,\"speaker\":\"S2\",\"text\":\"He said \\\"hi\\\"\\\\\\n\\t\u00e9\","
            "\"km\":\"\u1781\u17d2\u1782\",\"max_units\":7},{\"n\":5,\"text\":\"Bare\"}],"
            "\"glossary\":{\"Anna\":\"\u17a2\",\"Zed\":\"\u179f\"},\"speakers\":{\"S10\":\"Kim\",\"S2\":\"Lee\"}}");
  // Empty lists and maps of the request itself are still written, unlike the unset fields of a
  // line. This also pins the defaults.
  EXPECT_EQ(compact(Request{}),
            R"({"task":"translate","from":"","register":"spoken","fit_length":false,"context":[],"lines":[],)"
            R"("glossary":{},"speakers":{}})");
}

// Two spellings exist side by side: capitalised for debug output, lower case in JSON. Reading
// minds case, so the debug form "Closer" is refused as JSON.
TEST(TranslatorRequest, TaskAndRegisterNames) {
  EXPECT_EQ(debug_name(Task::Translate), "Translate");
  EXPECT_EQ(debug_name(Task::Shorter), "Shorter");
  EXPECT_EQ(debug_name(Task::Closer), "Closer");
  EXPECT_EQ(json::read<Task>(R"("closer")"), Task::Closer);
  EXPECT_EQ(json::read<Register>(R"("formal")"), Register::Formal);
  // Column 8 is the closing quote: the six letters of Closer and their two quotes.
  EXPECT_EQ(error_text([] { json::read<Task>(R"("Closer")"); }),
            "could not read JSON: unknown variant `Closer`, expected one of `translate`, `shorter`, `closer` at "
            "line 1 column 8");
}

// Wrong cue numbers condemn the whole reply by throwing, since the lines could then belong to
// other cues. An unusable text spoils just its own line, which the next test covers.
TEST(TranslatorAccept, RefusesAReplyWhoseNumbersDoNotMatch) {
  Request with_context = asking({2, 3});
  with_context.context.push_back(cue(1));
  struct Case { const char* name; Request request; Pairs reply; std::string error; };
  // The first reply also lacks cues 2, 3 and 4 and has an extra 9, yet the repeated 7 alone is
  // reported: repeats are checked before anything else. Otherwise missing numbers are named first
  // and extras second, each in ascending order, so 12 and 8 come out as "8, 12". Cues sent as
  // context count as not asked for.
  const Case cases[] = {
      {"a repeated number comes first", asking({1, 2, 3, 4}), {{7, "a"}, {1, "b"}, {7, "c"}, {9, "d"}},
       "cue 7 came back twice"},
      {"missing and extra", asking({1, 2, 3, 4}), {{1, "a"}, {2, "b"}, {9, "c"}},
       "the cue numbers did not match the request: missing cue 3, 4; cue 9 not asked for"},
      {"an answered context cue", with_context, {{1, "a"}, {2, "b"}, {3, "c"}},
       "the cue numbers did not match the request: cue 1 not asked for"},
      {"an empty reply", asking({1, 2, 3}), {}, "the cue numbers did not match the request: missing cue 1, 2, 3"},
      {"extras in ascending order", asking({5}), {{5, "a"}, {12, "b"}, {8, "c"}},
       "the cue numbers did not match the request: cue 8, 12 not asked for"},
  };
  for (const auto& c : cases) {
    try {
      accept(c.request, c.reply);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      // The refusal is an ordinary message, not an Io error or a pause, and its text is compared
      // in full.
      EXPECT_EQ(e.kind(), Error::Kind::Message) << c.name;
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
  }
}

// Feeds accept() one line at a time with a matching number, so the outcome depends on the text
// alone: either a cleaned line or a reason for refusing it.
TEST(TranslatorAccept, JudgesEachLineOnItsOwn) {
  const std::string word = "\u179f\u17bd\u179f\u17d2\u178f\u17b8";
  struct Case { const char* name; std::string km; std::string usable; std::string reason; };
  // A leading tag is cut when its number fits in 0 to 255, with leading zeros and one plus
  // allowed; [S300] is therefore kept as text. Trimming comes before the script check: U+3000 lies
  // in the refused range, yet a line made of it counts as empty. The reason names the first
  // character that is refused, so "Vi" passes and U+1EC7 is blamed. U+2E7F is still allowed and
  // U+2E80 is not, which marks the edge of the CJK range.
  const Case cases[] = {
      {"a speaker tag and spaces are cut", "[S2]  " + word + " ", word, ""},
      {"a tag with leading zeros and a plus", "[S+007]" + word, word, ""},
      {"a tag past 255 stays", "[S300] " + word, "[S300] " + word, ""},
      {"an empty tag stays", "[S] " + word, "[S] " + word, ""},
      {"two signs are no number", "[S++2] " + word, "[S++2] " + word, ""},
      {"a tag that is not first stays", word + " [S2]", word + " [S2]", ""},
      {"only a tag", " [S4] ", "", "the line came back empty"},
      {"only white space", " \u3000\n", "", "the line came back empty"},
      {"Cyrillic", word + " \u043a\u043e\u0442", "", "the line has `\u043a`, which is not Khmer script"},
      {"Thai", "\u0e01" + word, "", "the line has `\u0e01`, which is not Khmer script"},
      {"Chinese", "\u4e2d", "", "the line has `\u4e2d`, which is not Khmer script"},
      {"Korean", "\ud55c", "", "the line has `\ud55c`, which is not Khmer script"},
      {"Japanese", "\u3042", "", "the line has `\u3042`, which is not Khmer script"},
      {"Vietnamese", "Vi\u1ec7t", "", "the line has `\u1ec7`, which is not Khmer script"},
      {"the first CJK radical", "\u2e80", "", "the line has `\u2e80`, which is not Khmer script"},
      {"a Latin name, digits, an ellipsis and an emoji", word + " Bob 42\u2026 \U0001F600",
       word + " Bob 42\u2026 \U0001F600", ""},
      {"Latin-1, Latin Extended and Greek", "\u00e9\u0151\u0180\u03b1", "\u00e9\u0151\u0180\u03b1", ""},
      {"Khmer digits and lunar-date symbols", "\u17e1\u17e9 \u19e0\u19ff", "\u17e1\u17e9 \u19e0\u19ff", ""},
      {"private use and the last symbol before CJK", "\ue000\u2e7f", "\ue000\u2e7f", ""},
  };
  for (const auto& c : cases) {
    // The reply holds cue 1 and nothing else, to match the request. Without that, accept() would
    // throw before looking at the text.
    const Accepted got = accept(asking({1}), {{1, c.km}});
    if (c.reason.empty()) {
      // Comparing the whole Accepted value shows that the cue lands in one map and is absent from
      // the other.
      EXPECT_EQ(got, (Accepted{{{1, c.usable}}, {}})) << c.name;
    } else {
      EXPECT_EQ(got, (Accepted{{}, {{1, c.reason}}})) << c.name;
    }
  }
  // Usable and unusable lines of one reply, sorted by cue.
  const Accepted both = accept(asking({1, 2, 3}), {{3, word}, {1, ""}, {2, "\u4e2d"}});
  // Cue 3 survives although cue 1 is empty and cue 2 is Chinese: bad lines are set aside and the
  // good ones kept.
  EXPECT_EQ(both.lines, (std::map<std::uint32_t, std::string>{{3, word}}));
  EXPECT_EQ(both.failed.size(), 2u);
}

// The stored form and the label shown for each kind of choice. The JSON is an object whose single
// key names the engine. Gemini and Claude hold an object with the model, the replay a bare path.
TEST(TranslatorChoice, JsonFormsAndLabels) {
  struct Case { TranslatorChoice choice; std::string json; std::string label; };
  const Case cases[] = {
      {TranslatorChoice::gemini("gemini-3-flash"), R"({"gemini":{"model":"gemini-3-flash"}})",
       "Gemini \u00b7 gemini-3-flash"},
      {TranslatorChoice::claude("sonnet"), R"({"claude":{"model":"sonnet"}})", "Claude \u00b7 sonnet \u00b7 subscription"},
      {TranslatorChoice::fixture("/tmp/replay.json"), R"({"fixture":"/tmp/replay.json"})",
       "Test replay \u00b7 nothing sent"},
  };
  for (const auto& c : cases) {
    // The same choice goes through both JSON types, one keeping insertion order and one sorting,
    // and must give equal text. Reading it back must then give an equal choice, so a saved one
    // survives a round trip.
    EXPECT_EQ(json::compact(json::Ordered(c.choice)), c.json);
    EXPECT_EQ(json::compact(json::Value(c.choice)), c.json);
    EXPECT_EQ(json::read<TranslatorChoice>(c.json), c.choice) << c.json;
    EXPECT_EQ(c.choice.label(), c.label);
  }
  // The byte 0xFF can't occur in UTF-8. Such a path is refused with an error, not written in an
  // altered form that would no longer name the same file.
  EXPECT_EQ(error_text([] { json::compact(json::Ordered(TranslatorChoice::fixture("/tmp/\xff.json"))); }),
            "could not read JSON: path contains invalid UTF-8 characters");
}

TEST(TranslatorChoice, ReadsOnlyTheThreeForms) {
  struct Case { const char* json; const char* error; };
  // The engine must be the one key of an object, holding the right kind of value. A bare name is
  // refused because the model or path is missing, and two engines at once are refused because
  // neither could be preferred.
  const Case cases[] = {
      {R"("gemini")", "invalid type: unit variant, expected struct variant"},
      {R"("fixture")", "invalid type: unit variant, expected newtype variant"},
      {R"("openai")", "unknown variant `openai`"},
      {R"({"gemini":{}})", "missing field `model`"},
      {R"({"claude":{"name":"sonnet"}})", "missing field `model`"},
      {R"({"gemini":"flash"})", "invalid type"},
      {R"({"claude":{"model":"a"},"gemini":{"model":"b"}})", "map with a single key"},
      {R"({"fixture":3})", "invalid type"},
      {R"({})", "map with a single key"},
      {R"(3)", "invalid type"},
  };
  for (const auto& c : cases) {
    const std::string text = error_text([&] { json::read<TranslatorChoice>(c.json); });
    // The start shows that the error came through the JSON reader, and the fragment below it shows
    // which rule was broken. The rest of the message is left open.
    EXPECT_THAT(text, ::testing::StartsWith("could not read JSON: ")) << c.json;
    EXPECT_THAT(text, ::testing::HasSubstr(c.error)) << c.json;
  }
  // Other keys inside the model's object are ignored.
  EXPECT_EQ(json::read<TranslatorChoice>(R"({"claude":{"model":"opus","x":1}})"), TranslatorChoice::claude("opus"));
}

TEST(TranslatorChoice, ChosenFromTheSettingsOrTheReplayVariable) {
  Settings settings = Settings::defaults();
  settings.gemini_model = "gemini-3-flash";
  settings.claude_model = "sonnet";
  struct Case { const char* engine; std::optional<std::string> replay; TranslatorChoice choice; };
  // "claude" has to match exactly. "Claude" in capitals or with a space after it falls back to
  // Gemini, as does any unknown name, so a misspelt setting gives no error. A replay path in the
  // environment overrides the engine setting altogether.
  const Case cases[] = {
      {"gemini", std::nullopt, TranslatorChoice::gemini("gemini-3-flash")},
      {"claude", std::nullopt, TranslatorChoice::claude("sonnet")},
      {"Claude", std::nullopt, TranslatorChoice::gemini("gemini-3-flash")},
      {"claude ", std::nullopt, TranslatorChoice::gemini("gemini-3-flash")},
      {"anything", std::nullopt, TranslatorChoice::gemini("gemini-3-flash")},
      {"claude", "/tmp/replay.json", TranslatorChoice::fixture("/tmp/replay.json")},
      {"gemini", "", TranslatorChoice::fixture("")},
  };
  for (const auto& c : cases) {
    // Set before from_settings() reads the environment and undone at the end of each pass, so one
    // case's replay can't leak into the next.
    ScopedEnv replay("VARNELLE_TRANSLATE_FIXTURE", c.replay);
    settings.translate_engine = c.engine;
    EXPECT_EQ(TranslatorChoice::from_settings(settings), c.choice) << c.engine << " " << c.replay.value_or("unset");
  }
}

// Puts the replay in a temporary directory and returns its path. A fixture choice holds just that
// path, so the file has to exist by the time translate() is called.
fs::path replay_file(const std::string& text) {
  const fs::path file = testing::temp_dir("replay") / "replay.json";
  write_atomic(file, text);
  return file;
}

// Takes one replay through translate, parse and accept. The raw reply has the same shape as
// Gemini's own, with the answer as escaped JSON inside a string, so the usual parsing is exercised
// as well.
TEST(TranslatorFixture, AnswersFromTheReplayInAGeminiReply) {
  // Keys are cue numbers written as strings, and "03" is read as 3. Cue 4 is left out on purpose
  // to see what a gap does.
  const fs::path replay = replay_file(R"({"1": "\u1780", "2": " [S1] \u1781", "03": "\u1782"})");
  const TranslatorChoice choice = TranslatorChoice::fixture(replay);
  Request request = asking({1, 2, 3, 4});
  // The empty stop token can never ask for a stop, so this call runs to its end.
  const std::string reply = choice.translate(request, testing::Nowhere().kept(), {});
  EXPECT_EQ(reply,
            "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"{\\\"lines\\\":[{\\\"km\\\":\\\"\u1780\\\",\\\"n\\\":1},"
            "{\\\"km\\\":\\\" [S1] \u1781\\\",\\\"n\\\":2},{\\\"km\\\":\\\"\u1782\\\",\\\"n\\\":3}]}\"}]},"
            "\"finishReason\":\"STOP\"}]}");
  const Pairs pairs = choice.parse(reply);
  // The tag and the space before it are still there: parsing changes no text, cleaning is left to
  // accept(). Cue 4 has no pair, since the replay skips unknown cues without an error.
  EXPECT_EQ(pairs, (Pairs{{1, "\u1780"}, {2, " [S1] \u1781"}, {3, "\u1782"}}));
  EXPECT_EQ(error_text([&] { accept(request, pairs); }),
            "the cue numbers did not match the request: missing cue 4");
  // With cue 4 dropped, the same pairs match the request. Now accept() gets as far as the texts
  // and cuts " [S1] " from cue 2.
  request.lines.pop_back();
  EXPECT_EQ(accept(request, pairs).lines.at(2), "\u1781");

  // Closer answers from the file too.
  request.task = Task::Closer;
  EXPECT_EQ(choice.parse(choice.translate(request, testing::Nowhere().kept(), {})).size(), 3u);
}

// For Shorter the reply is made from each line's current Khmer, so an empty replay file is enough.
TEST(TranslatorFixture, ShorterCutsTheCurrentKhmer) {
  const TranslatorChoice choice = TranslatorChoice::fixture(replay_file("{}"));
  Request request = asking({1, 2, 3, 4});
  request.task = Task::Shorter;
  request.lines[0].km = "\u1780\u1781\u1782\u1783\u1784\u1785\u1786\u1787\u1788\u1789";  // 10 characters
  request.lines[1].km = "\u1780";
  request.lines[2].km = "";
  const Pairs pairs = choice.parse(choice.translate(request, testing::Nowhere().kept(), {}));
  // Ten characters are cut to the first seven, counted as characters and not bytes, since each
  // takes three bytes in UTF-8. A single character is kept, an empty Khmer stays an empty pair,
  // and cue 4, which has no Khmer set, gets no pair at all.
  EXPECT_EQ(pairs, (Pairs{{1, "\u1780\u1781\u1782\u1783\u1784\u1785\u1786"}, {2, "\u1780"}, {3, ""}}));
}

// Shorter takes nothing from the replay's entries, yet the file is still read and checked first. A
// broken replay therefore fails the same way whatever the task.
TEST(TranslatorFixture, RefusesAnUnreadableReplayForEveryTask) {
  Request shorter = asking({1});
  shorter.task = Task::Shorter;
  shorter.lines[0].km = "\u1780";
  struct Case { const char* name; std::string text; const char* error; };
  const Case cases[] = {
      {"a list", R"(["a"])", "could not read JSON: invalid type: sequence"},
      {"a key that is no cue number", R"({"one": "a"})", "could not read JSON: invalid value: string \"one\""},
      {"a text that is no string", R"({"1": 2})", "could not read JSON: invalid type: integer `2`, expected a string"},
      {"not JSON", "{", "could not read JSON: EOF while parsing"},
  };
  for (const auto& c : cases)
    for (const Request& request : {asking({1}), shorter})
      EXPECT_THAT(error_text([&] { TranslatorChoice::fixture(replay_file(c.text)).translate(request, testing::Nowhere().kept(), {}); }),
                  ::testing::StartsWith(c.error))
          << c.name;
  // A missing file is told apart from a bad one by its kind, Io. The message itself is not
  // compared.
  try {
    TranslatorChoice::fixture(testing::temp_dir("none") / "missing.json").translate(shorter, testing::Nowhere().kept(), {});
    ADD_FAILURE() << "read a missing replay";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }
}

// The delay stands in for a slow service. The first part sets a lower bound on the time taken, the
// second an upper one.
TEST(TranslatorFixture, WaitsTheDelayOnlyWhenItReads) {
  using namespace std::chrono;
  const TranslatorChoice choice = TranslatorChoice::fixture(replay_file(R"({"1": "a"})"));
  {
    ScopedEnv delay("VARNELLE_FIXTURE_DELAY_MS", "250");
    const auto began = steady_clock::now();
    choice.translate(asking({1}), testing::Nowhere().kept(), {});
    EXPECT_GE(steady_clock::now() - began, milliseconds(250));
  }
  // Digits alone count as a delay. A sign, a leading space or a unit makes the value unreadable,
  // and then there is no wait. Each value contains 5000 or 5s, so reading it leniently would take
  // about five seconds and overrun the bound of 2.5 before scaling.
  for (const char* value : {"-5000", " 5000", "5s"}) {
    ScopedEnv delay("VARNELLE_FIXTURE_DELAY_MS", value);
    const auto began = steady_clock::now();
    choice.translate(asking({1}), testing::Nowhere().kept(), {});
    EXPECT_LT(steady_clock::now() - began, varnelle::testing::scaled(milliseconds(2500))) << value;
  }
}

// A pause has to break into the wait itself, not be noticed after it. The delay is a full minute,
// so a wait that ignored the stop would overrun the limit at the end.
TEST(PausableTranslatorFixture, StopEndsTheDelayAtOnce) {
  ScopedEnv delay("VARNELLE_FIXTURE_DELAY_MS", "60000");
  const TranslatorChoice choice = TranslatorChoice::fixture(replay_file("{}"));
  std::stop_source stop;
  const auto began = std::chrono::steady_clock::now();
  // Asks for the stop from a second thread while this one sits in translate(). If translate()
  // starts late the request is not lost, as a stopped token stays stopped. The thread uses the
  // stop source by reference; being declared after it, it is joined before the source is
  // destroyed.
  std::jthread pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  try {
    choice.translate(asking({1}), testing::Nowhere().kept(), stop.get_token());
    ADD_FAILURE() << "the delay ran out";
  } catch (const Error& e) {
    // A stop surfaces as an Error marked as paused, which lets a caller tell it from a real
    // failure.
    EXPECT_TRUE(e.is_paused());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, varnelle::testing::scaled(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace varnelle::translator
