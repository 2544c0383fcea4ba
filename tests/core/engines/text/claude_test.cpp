/*
 * Checks the translator that runs the `claude` command as a child process: how the command is
 * found, what it is given, how its exit and output are judged, and how its reply becomes numbered
 * lines. Fake programs stand in for the command, found through VARNELLE_BIN_DIR or a temporary
 * home, and record what they were given. translate returns the tool's output unchanged or throws;
 * parse then reads that output by itself, so the parsing tests start no program. The last test
 * stops a run from another thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/engines/text/claude.hpp"
#include "core/engines/text/gemini.hpp"
#include "fakes/fake_claude.hpp"
#include "fakes/fake_program.hpp"
#include "support/kept.hpp"
#include "support/error_text.hpp"
#include "support/pause_bound.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::claude {
namespace {
namespace fs = std::filesystem;
using fakes::FakeClaude;
using fakes::ScopedEnv;
using testing::error_text;
using translator::Pairs;
using translator::Request;

// Must give the same value at each call, since the tests build one request to send and another to
// work out the expected input. The quotes in the text make the JSON escaping matter.
Request request() {
  Request r;
  r.from = "en";
  r.fit_length = true;
  r.lines.push_back({4, "S1", "Hello \"you\"", std::nullopt, 3});
  r.speakers = {{"S1", "Ann"}};
  return r;
}

// translate rewords a failed search into this longer advice; find() on its own gives a shorter
// message.
const char* kNotFound =
    "The `claude` command was not found. Install Claude Code and sign in with your subscription (`claude`, then "
    "/login), then resume.";

TEST(ClaudeTranslator, RunsTheToolWithItsArgumentsInputAndNoApiCredentials) {
  FakeClaude fake(testing::temp_dir("bin"));
  const std::string reply =
      R"({"type":"result","is_error":false,"result":"done","structured_output":{"lines":[{"n":4,"km":"ក"}]}})";
  fake.answer(reply);
  ScopedEnv bin("VARNELLE_BIN_DIR", fake.dir().string());
  // Both credentials are set in this process so that their absence from the child means something.
  // The third variable shows that the rest of the environment is still passed on.
  ScopedEnv api_key("ANTHROPIC_API_KEY", "sk-secret");
  ScopedEnv token("ANTHROPIC_AUTH_TOKEN", "token-secret");
  ScopedEnv kept("VARNELLE_SEEN_BY_CHILD", "yes");

  const auto choice = translator::TranslatorChoice::claude("sonnet");
  const std::string raw = choice.translate(request(), testing::Nowhere().kept(), {});
  EXPECT_EQ(raw, reply);
  EXPECT_EQ(choice.parse(raw), (Pairs{{4, "ក"}}));

  // The whole list is compared, so each value must directly follow its flag. The instructions and
  // the schema are the ones the Gemini engine uses, so a change there reaches this command too.
  const std::vector<std::string> expected = {"-p",
                                             "--output-format",
                                             "json",
                                             "--model",
                                             "sonnet",
                                             "--system-prompt",
                                             gemini::instructions(request()),
                                             "--tools",
                                             "",
                                             "--strict-mcp-config",
                                             "--setting-sources",
                                             "",
                                             "--no-session-persistence",
                                             "--disable-slash-commands",
                                             "--json-schema",
                                             json::compact(gemini::schema())};
  EXPECT_EQ(fake.args(), expected);
  EXPECT_EQ(fake.input(), json::compact(gemini::input(request())));
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link, as on macOS.
  EXPECT_EQ(fs::canonical(fake.cwd()), fs::canonical(fs::temp_directory_path()));
  EXPECT_THAT(fake.env(), ::testing::Not(::testing::HasSubstr("ANTHROPIC_")));
  EXPECT_THAT(fake.env(), ::testing::HasSubstr("VARNELLE_SEEN_BY_CHILD=yes"));
}

TEST(ClaudeTranslator, FindsTheToolInTheHomeFolderOrSaysHowToInstallIt) {
  ScopedEnv bin("VARNELLE_BIN_DIR", std::nullopt);
  // A narrow PATH and an empty home keep a copy of the tool installed on the developer's machine
  // from being found. The failed search has to be tested before the fakes below are created.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  const fs::path home = testing::temp_dir("home");
  ScopedEnv home_env("HOME", home.string());

  EXPECT_EQ(error_text([] { find(); }), "claude was not found. Install it or put it on PATH.");
  EXPECT_EQ(error_text([] { translator::TranslatorChoice::claude("m").translate(request(), testing::Nowhere().kept(), {}); }), kNotFound);

  FakeClaude local(home / ".claude/local");
  EXPECT_EQ(find(), home / ".claude/local/claude");
  // Now both places hold a program, and .local/bin must win over .claude/local. The run that
  // follows confirms that the one found is the one started.
  FakeClaude bin_dir(home / ".local/bin");
  EXPECT_EQ(find(), home / ".local/bin/claude");
  translator::TranslatorChoice::claude("m").translate(request(), testing::Nowhere().kept(), {});
  EXPECT_TRUE(bin_dir.ran());
  EXPECT_FALSE(local.ran());
}

TEST(ClaudeTranslator, JudgesTheRunsOutcomeInOrder) {
  const std::string said(400, 'e');
  struct Case { const char* name; std::string out; std::string err; int code; std::string result; };
  auto refused = [](const std::string& why) {
    return "Claude could not run (" + why +
           "). Check the internet connection and your Claude usage limit, then resume; the translation continues "
           "from this batch.";
  };
  // The rows show the order of the checks. An is_error of exactly true is a refusal whatever the
  // exit code. Next, a failing exit whose output does not start with { is reported from standard
  // error. Otherwise the output is returned as it came, even after exit 1. Standard error is
  // trimmed before it is cut to 300 characters: cutting first would keep the two leading spaces
  // and 298 letters.
  const Case cases[] = {
      {"is_error with a success exit", R"({"is_error":true,"result":"Usage limit reached"})", "", 0,
       refused("Usage limit reached")},
      {"is_error without a result", R"({"is_error":true})", "", 1, refused("no reason given")},
      {"is_error with a result that is no text", R"({"is_error":true,"result":5})", "", 0, refused("no reason given")},
      {"a failing exit with nothing on standard output", "", "  " + said + "\n", 1,
       "Claude stopped: " + said.substr(0, 300) + ". Check that `claude` is signed in, then resume."},
      {"a failing exit with text that is no JSON", "Error: not logged in", "  Please run /login \n", 2,
       "Claude stopped: Please run /login. Check that `claude` is signed in, then resume."},
      {"a failing exit that said nothing", "", "", 3, "Claude stopped: . Check that `claude` is signed in, then resume."},
      {"a failing exit whose output starts with {", R"({"is_error":false,"result":"x"})", "warning", 1,
       R"({"is_error":false,"result":"x"})"},
      {"is_error that is not exactly true", R"({"is_error":"true"})", "", 0, R"({"is_error":"true"})"},
      {"a success that is not JSON", "plain words", "", 0, "plain words"},
      {"bytes that are not UTF-8 are kept as they came", "{\"result\":\"\xff\xfe\"}", "", 0,
       "{\"result\":\"\xff\xfe\"}"},
  };
  FakeClaude fake(testing::temp_dir("bin"));
  ScopedEnv bin("VARNELLE_BIN_DIR", fake.dir().string());
  for (const auto& c : cases) {
    fake.answer(c.out, c.err, c.code);
    std::string got;
    try {
      got = Claude("m").translate(request(), testing::Nowhere().kept(), {});
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Message) << c.name;
      got = e.text();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
  // refusal gives the reason, or nothing when the text is not JSON or not an object; such text is
  // left for parse to reject.
  EXPECT_EQ(refusal(R"({"is_error":true,"result":"why"})"), "why");
  EXPECT_EQ(refusal("not json"), std::nullopt);
  EXPECT_EQ(refusal(R"([true])"), std::nullopt);
}

// A tool that ends without reading its request is judged by what it said:
// its answer stands, and its own error is the one the user reads. The request
// is larger than a pipe holds, so the write meets the closed input whatever
// the order in which the two sides run.
TEST(ClaudeTranslator, AToolThatEndsWithoutReadingItsRequestIsJudgedByWhatItSaid) {
  const std::string reply = R"({"type":"result","is_error":false,"result":"done"})";
  struct Case { const char* name; std::string script; std::string result; };
  // In the shell, `exec 0<&-` closes standard input, so these scripts cannot read the request.
  const Case cases[] = {
      {"answers without reading", "exec 0<&-\nprintf '%s' '" + reply + "'\n", reply},
      {"fails before reading", "exec 0<&-\necho 'Please run /login' >&2\nexit 1\n",
       "Claude stopped: Please run /login. Check that `claude` is signed in, then resume."},
  };
  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv path("VARNELLE_BIN_DIR", bin.string());
  Request big = request();
  for (std::uint32_t n = 5; big.lines.size() < 3000; ++n)
    big.lines.push_back({n, "S1", std::string(60, 'w'), std::nullopt, 3});
  for (const auto& c : cases) {
    // Replaces the script under the same name, so the search finds the new one for each case.
    fakes::write_program(bin, "claude", c.script);
    std::string got;
    try {
      got = Claude("m").translate(big, testing::Nowhere().kept(), {});
    } catch (const Error& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

TEST(ClaudeParse, ReadsTheStructuredOutputOrTheResult) {
  struct Case { const char* name; std::string reply; Pairs pairs; };
  // The structured output is used when it has lines; if they are null or absent, or it is no
  // object, the JSON text inside result is read instead, with spaces around it allowed. Cue
  // numbers span 0 to 4294967295, the largest 32-bit unsigned value, an empty translation is
  // accepted and unknown keys are ignored.
  const Case cases[] = {
      {"structured output wins over the result",
       R"({"result":"{\"lines\":[{\"n\":9,\"km\":\"no\"}]}","structured_output":{"lines":[{"n":1,"km":"a"},{"n":0,"km":"b","x":1}]}})",
       {{1, "a"}, {0, "b"}}},
      {"the result when there is no structured output", R"({"result":" {\"lines\":[{\"n\":2,\"km\":\"c\"}]} "})",
       {{2, "c"}}},
      {"the result when the lines are null", R"({"result":"{\"lines\":[]}","structured_output":{"lines":null}})", {}},
      {"the result when the structured output has no lines", R"({"result":"{\"lines\":[]}","structured_output":{}})",
       {}},
      {"the result when the structured output is no object", R"({"result":"{\"lines\":[]}","structured_output":[1]})",
       {}},
      {"the largest cue number", R"({"structured_output":{"lines":[{"n":4294967295,"km":""}]}})", {{4294967295u, ""}}},
      {"is_error that is not exactly true", R"({"is_error":1,"structured_output":{"lines":[]}})", {}},
  };
  const Claude claude("m");
  for (const auto& c : cases) EXPECT_EQ(claude.parse(c.reply), c.pairs) << c.name;

  struct Failure { const char* name; std::string reply; std::string error; };
  const std::string no_line = "a line in the reply had no cue number or no Khmer";
  // Lines of a wrong type, such as {} or true, are an error and do not fall back to result as null
  // does. One bad entry rejects the whole reply: the 7 after a good line fails it, so no partial
  // list is returned. A number must be a whole one in range, which rules out 3.0, "3", -1 and
  // 4294967296.
  const Failure failures[] = {
      {"not JSON", "Usage limit", "could not read JSON: "},
      {"a refusal", R"({"is_error":true,"result":"Limit"})",
       "Claude refused the run (Limit). If it is a usage limit, wait for it to reset, then resume."},
      {"a refusal without a reason", R"({"is_error":true})",
       "Claude refused the run (no reason given). If it is a usage limit, wait for it to reset, then resume."},
      {"a result in a code fence", R"({"result":"```json\n{\"lines\":[]}\n```"})",
       "the reply was not the JSON asked for (expected value at line 1 column 1)"},
      {"no result at all", R"({})", "the reply was not the JSON asked for ("},
      {"a result that is a list", R"({"result":"[1]"})", "the reply had no lines"},
      {"a result that is a string", R"({"result":"\"lines\""})", "the reply had no lines"},
      {"a result that is a number", R"({"result":"3"})", "the reply had no lines"},
      {"structured lines that are an object", R"({"structured_output":{"lines":{}}})", "the reply had no lines"},
      {"structured lines that are true", R"({"structured_output":{"lines":true}})", "the reply had no lines"},
      {"n as a float", R"({"structured_output":{"lines":[{"n":3.0,"km":"a"}]}})", no_line},
      {"n as a string", R"({"structured_output":{"lines":[{"n":"3","km":"a"}]}})", no_line},
      {"n negative", R"({"structured_output":{"lines":[{"n":-1,"km":"a"}]}})", no_line},
      {"n too large", R"({"structured_output":{"lines":[{"n":4294967296,"km":"a"}]}})", no_line},
      {"no Khmer", R"({"structured_output":{"lines":[{"n":1,"km":null}]}})", no_line},
      {"a line that is no object", R"({"structured_output":{"lines":[{"n":1,"km":"a"},7]}})", no_line},
  };
  // Prefixes are compared because some messages end with the JSON reader's own detail.
  for (const auto& f : failures)
    EXPECT_THAT(error_text([&] { claude.parse(f.reply); }), ::testing::StartsWith(f.error)) << f.name;
}

TEST(PausableClaude, APauseKillsTheTool) {
  FakeClaude fake(testing::temp_dir("bin"));
  fake.answer("", "", 0, /*hang=*/true);
  ScopedEnv bin("VARNELLE_BIN_DIR", fake.dir().string());
  std::stop_source stop;
  std::jthread pauser([&] {
    // Waits for the fake to report its process id, looking every 10 ms, so that the stop reaches a
    // running tool and not one still to be started. If no id appears within the bound, the stop is
    // requested anyway and the test fails at the check on the id instead of hanging.
    for (const auto until = std::chrono::steady_clock::now() + varnelle::testing::hang_bound(); std::chrono::steady_clock::now() < until && fake.pid() == 0;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  try {
    Claude("m").translate(request(), testing::Nowhere().kept(), stop.get_token());
    ADD_FAILURE() << "the run ended by itself";
  } catch (const Error& e) {
    // The stop must surface as a pause, not as a tool that failed, although the process was
    // killed.
    EXPECT_TRUE(e.is_paused()) << e.text();
  }
  ASSERT_NE(fake.pid(), 0);
  // An error alone would not prove that the tool had ended, so the process itself is looked for.
  EXPECT_TRUE(fakes::becomes_gone(fake.pid()));
}

}  // namespace
}  // namespace varnelle::claude
