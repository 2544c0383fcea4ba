/*
 * Follows a page's message through the bridge: read_message checks the run's key and turns the
 * text into a Message, Invoker runs the named command through the Dispatcher, and the Answer comes
 * back through a callback. The tests join these steps by moving the message's arguments into
 * invoke, so whatever they need from the arguments is read first. FakeApp stands in for the
 * application, and each test registers the commands it calls. Other tests cover the stop message,
 * the text form of answers and the script that carries the key.
 */
#ifdef VARNELLE_SHELL_TESTS
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/pausable.hpp"
#include "shell/invoke.hpp"
#include "shell/minisign.hpp"
#include "shell/secret.hpp"
#include "support/bounds.hpp"

namespace varnelle::shell {
namespace {

// Has 32 characters, the length random_token gives. Several messages below spell it out in full,
// so they must change with it.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The key is judged before anything else: text that is not even JSON gets the refusal, and only a
// message with the right key is told that its command is unreadable.
TEST(BridgeMessage, OnlyMessagesWithTheRunsKeyNameACommand) {
  const std::string refused = "Only the app's own page may call commands.";
  const std::string unreadable = "The page sent a command the app cannot read.";
  struct Case { const char* name; std::string text; std::string error; };
  const Case cases[] = {
      {"no key", R"({"cmd":"get_settings","args":{}})", refused},
      {"another key", R"({"key":"0123456789abcdef0123456789abcdee","cmd":"get_settings"})", refused},
      {"a prefix of the key", R"({"key":"0123456789abcdef","cmd":"get_settings"})", refused},
      {"the key as a number", R"({"key":123,"cmd":"get_settings"})", refused},
      {"not JSON", "get_settings", refused},
      {"not an object", R"(["0123456789abcdef0123456789abcdef","get_settings"])", refused},
      {"no command", R"({"key":"0123456789abcdef0123456789abcdef","args":{}})", unreadable},
      {"a command that is no name", R"({"key":"0123456789abcdef0123456789abcdef","cmd":7})", unreadable},
  };
  for (const auto& c : cases) {
    try {
      read_message(c.text, kKey);
      ADD_FAILURE() << c.name << ": read";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error) << c.name;
    }
  }

  Message m = read_message(R"({"key":"0123456789abcdef0123456789abcdef","cmd":"open_transcript","args":{"path":"/a"}})", kKey);
  EXPECT_EQ(m.cmd, "open_transcript");
  EXPECT_EQ(m.args, nlohmann::json({{"path", "/a"}}));
  // A message without arguments yields an empty object, not null, so a command can look up names
  // in it either way.
  EXPECT_EQ(read_message(R"({"key":"0123456789abcdef0123456789abcdef","cmd":"list_jobs"})", kKey).args,
            nlohmann::json::object());
}

// A message of `cmd` with `rest` after its key and command.
std::string message_text(const std::string& cmd, const std::string& rest) {
  // Nothing is escaped, and `rest` must be empty or start with a comma: "wait" with `,"call":7`
  // gives `{"key":"...","cmd":"wait","call":7}`.
  return R"({"key":")" + kKey + R"(","cmd":")" + cmd + "\"" + rest + "}";
}

TEST(BridgeMessage, BytesBesideTheArgumentsAreBase64UnderNewNames) {
  // A binary value equals only a binary value: a list of the same numbers differs.
  struct Good { const char* name; std::string rest; nlohmann::json args; };
  // AAH/ stands for the 6-bit values 0, 0, 7 and 63, which join to 24 bits and split into the
  // bytes 0, 1 and 255. The decoded values land in the same object as the plain arguments.
  const Good good[] = {
      {"beside arguments", R"(,"args":{"dir":"/a"},"bytes":{"jpeg":"AAH/"})",
       {{"dir", "/a"}, {"jpeg", nlohmann::json::binary({0, 1, 255})}}},
      {"without arguments", R"(,"bytes":{"png":"AAH/AA=="})", {{"png", nlohmann::json::binary({0, 1, 255, 0})}}},
      {"empty", R"(,"args":{},"bytes":{"a":"","b":"AA=="})",
       {{"a", nlohmann::json::binary({})}, {"b", nlohmann::json::binary({0})}}},
      {"no names", R"(,"args":{"dir":"/a"},"bytes":{})", {{"dir", "/a"}}},
  };
  for (const auto& c : good) {
    Message m = read_message(message_text("save", c.rest), kKey);
    EXPECT_EQ(m.args, c.args) << c.name;
  }

  // Refused are a `bytes` that is no object, a value that is no string, base64 with missing,
  // misplaced or surplus padding or a foreign character, and arguments that are no object. A name
  // may not stand in both places, even when the plain argument is null.
  const char* bad[] = {
      R"(,"bytes":"AAH/")",
      R"(,"bytes":["AAH/"])",
      R"(,"bytes":null)",
      R"(,"bytes":{"jpeg":[0,1,255]})",
      R"(,"bytes":{"jpeg":null})",
      R"(,"bytes":{"jpeg":"AAH"})",
      R"(,"bytes":{"jpeg":"AA$/"})",
      R"(,"bytes":{"jpeg":"AAH/="})",
      R"(,"bytes":{"jpeg":"A=AA"})",
      R"(,"bytes":{"jpeg":"AA==AAAA"})",
      R"(,"bytes":{"jpeg":"===="})",
      R"(,"args":{"jpeg":[1]},"bytes":{"jpeg":"AAH/"})",
      R"(,"args":{"jpeg":null},"bytes":{"jpeg":"AAH/"})",
      R"(,"args":[1],"bytes":{"jpeg":"AAH/"})",
  };
  for (const char* rest : bad) {
    try {
      read_message(message_text("save", rest), kKey);
      ADD_FAILURE() << rest << ": read";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "The page sent a command the app cannot read.") << rest;
    }
  }
}

// The command asks for the same vector type both times, so it need not know whether the page sent
// base64 or a list of numbers.
TEST(BridgeMessage, BytesReachACommandWholeAndAListOfNumbersStillDoes) {
  varnelle::testing::FakeApp fake;
  commands::Dispatcher dispatcher;
  std::vector<std::uint8_t> got;
  bool binary = false;
  dispatcher.add("save", commands::Runs::Sync, [&](App&, const commands::Args& args) -> commands::Reply {
    got = args.get<std::vector<std::uint8_t>>("jpeg");
    return json::Ordered(args.get<std::string>("name"));
  });
  Invoker invoker(dispatcher, fake.app);
  auto call = [&](const std::string& rest) {
    Message m = read_message(message_text("save", rest), kKey);
    // Must be read before the arguments are moved into invoke.
    binary = m.args.contains("jpeg") && m.args["jpeg"].is_binary();
    std::optional<Answer> answer;
    // The callback writes to a local by reference, which works because a Sync command answers
    // before invoke returns.
    invoker.invoke(m.cmd, std::move(m.args), [&](Answer a) { answer = std::move(a); });
    return answer;
  };

  std::vector<std::uint8_t> sent(100001);
  // Adding i / 256 shifts the pattern in each block of 256, so a lost or repeated block would
  // show. The length leaves a remainder of 2 when divided by 3, so the base64 also ends in
  // padding.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  std::string base64 = minisign::base64_encode(std::string_view(reinterpret_cast<const char*>(sent.data()), sent.size()));
  auto answer = call(R"(,"args":{"name":"a.jpg"},"bytes":{"jpeg":")" + base64 + R"("})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, R"("a.jpg")");
  EXPECT_TRUE(binary);
  EXPECT_EQ(got, sent);

  answer = call(R"(,"args":{"name":"b.jpg","jpeg":[255,216,0]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, R"("b.jpg")");
  EXPECT_FALSE(binary);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{255, 216, 0}));
}

TEST(BridgeMessage, ACommandMayCarryTheNumberThePageStopsItBy) {
  varnelle::testing::FakeApp fake;
  commands::Dispatcher dispatcher;
  dispatcher.add("wait", commands::Runs::Async, [](App&, const commands::Args& args) -> commands::Reply {
    // The stop token lets the sleep end early; without it the answer would come only after the
    // full 30 seconds.
    pausable::sleep_for(std::chrono::seconds(30), args.stop());
    return {};
  });
  Invoker invoker(dispatcher, fake.app);

  Message m = read_message(message_text("wait", R"(,"args":{},"call":7)"), kKey);
  EXPECT_EQ(m.cmd, "wait");
  EXPECT_EQ(m.call, 7u);
  EXPECT_FALSE(m.stop);
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  // An Async command can answer after invoke has returned, so a promise carries the answer over.
  // The number given last is what the later stop refers to.
  invoker.invoke(m.cmd, std::move(m.args), [&](Answer a) { answered.set_value(std::move(a)); }, m.call);

  // A stop message needs the key too, but names no command.
  const Message stop = read_message(R"({"key":")" + kKey + R"(","stop":7})", kKey);
  EXPECT_EQ(stop.stop, 7u);
  EXPECT_TRUE(stop.cmd.empty());
  invoker.stop(*stop.stop);
  ASSERT_EQ(answer.wait_for(testing::scaled(std::chrono::seconds(10))), std::future_status::ready);
  // This text shows that the stop ended the command, since a sleep that ran out would have
  // returned an empty reply.
  EXPECT_EQ(answer.get().json, R"("paused")");

  // The number must be a whole one and not negative, and digits in a string do not count. For
  // `stop`, null is refused as well, not taken as absent.
  for (const std::string& rest : {R"(,"call":-1)", R"(,"call":"7")", R"(,"call":1.5)"})
    EXPECT_THROW(read_message(message_text("wait", rest), kKey), Error) << rest;
  for (const std::string& stop_value : {"null", "\"7\"", "-2"})
    EXPECT_THROW(read_message(R"({"key":")" + kKey + R"(","stop":)" + stop_value + "}", kKey), Error) << stop_value;
}

TEST(BridgeMessage, ScriptCarriesTheKeyAndEachRunHasItsOwn) {
  std::string script = bridge_script("http://127.0.0.1:1/t", "0.2.0", kKey);
  EXPECT_NE(script.find("\"" + kKey + "\""), std::string::npos);
  // The placeholder must be gone, or the page would send a key that read_message refuses.
  EXPECT_EQ(script.find("__KEY__"), std::string::npos);
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_secret(a, a));
  EXPECT_FALSE(same_secret(a, b));
  // A matching prefix of 31 characters is not enough; the lengths must agree too.
  EXPECT_FALSE(same_secret(a, a.substr(0, 31)));
}

TEST(BridgeMessage, AnswersCrossAsMarkedText) {
  struct Case { const char* name; commands::Answer answer; std::string text; };
  // The first character tells the page how to read the rest: = for a JSON value, ! for a JSON
  // error, # for base64. The same characters later in the text mean nothing, and empty bytes still
  // send their mark.
  const Case cases[] = {
      {"a value", {true, R"({"b":1,"a":"=!#"})", std::nullopt}, R"(={"b":1,"a":"=!#"})"},
      {"null", {true, "null", std::nullopt}, "=null"},
      {"an error", {false, R"("Film not found")", std::nullopt}, R"(!"Film not found")"},
      {"bytes", {true, "", commands::Bytes{0, 1, 255}}, "#AAH/"},
      {"no bytes", {true, "", commands::Bytes{}}, "#"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(c.answer), c.text) << c.name;
}

// `levels` arrays, one inside the other, as text.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(BridgeMessage, ArgumentsNestedPastTheJsonLimitAreRefusedAndNeverRun) {
  varnelle::testing::FakeApp fake;
  commands::Dispatcher dispatcher;
  int ran = 0;
  dispatcher.add("list_jobs", commands::Runs::Sync, [&](App&, const commands::Args&) -> commands::Reply {
    ++ran;
    return json::Ordered::array();
  });
  Invoker invoker(dispatcher, fake.app);
  auto call = [&](const std::string& args_text) {
    std::string text = R"({"key":")" + kKey + R"(","cmd":"list_jobs","args":)" + args_text + "}";
    Message m = read_message(text, kKey);
    std::optional<Answer> got;
    invoker.invoke(m.cmd, std::move(m.args), [&](Answer a) { got = std::move(a); });
    return got;
  };

  // The limit is the JSON layer's: an argument passes exactly when its text
  // alone would be read.
  for (std::size_t levels : {json::kMaxDepth, json::kMaxDepth + 1, json::kMaxDepth + 2}) {
    // Asking the parser itself keeps the test right if kMaxDepth changes. In the call the same
    // arrays sit inside the argument object and the message object, and these two outer levels
    // must not count.
    bool readable = true;
    try {
      json::parse(nested(levels));
    } catch (const Error&) {
      readable = false;
    }
    auto got = call(R"({"ignored":)" + nested(levels) + "}");
    ASSERT_TRUE(got) << levels;
    EXPECT_EQ(got->ok, readable) << levels;
  }

  // Far past the limit, under a key the command never reads, and on a
  // worker thread's smaller stack.
  ran = 0;
  std::optional<Answer> got;
  // The join comes before `got` is read, so the two threads never touch it together. An exception
  // leaving the thread would end the whole test program, so the refusal has to arrive as an
  // answer.
  std::thread([&] { got = call(R"({"ignored":)" + nested(10000) + R"(,"dir":"/x"})"); }).join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  // The error names the argument that is too deep, not its neighbour `dir`, and is itself JSON
  // text, hence the dump.
  EXPECT_EQ(got->json, nlohmann::json(commands::invalid_args_text("ignored", "list_jobs", json::too_deep_text())).dump());
  EXPECT_EQ(ran, 0);

  std::string objects;
  // Objects must count towards the depth just as arrays do.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}');
  got = call(R"({"deep":)" + objects + "}");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace varnelle::shell
#endif
