/*
 * Checks how commands are found by name, given their arguments, run, answered and stopped. A small
 * table of commands covers argument errors and the forms of a reply, with a helper that waits on a
 * promise so that sync and async commands read alike. The concurrent tests start commands that
 * block, then stop them by call number or all together and check which ones end. The settings
 * tests fill a dispatcher with register_all and look at what the commands leave in a fake shell.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "commands/helpers.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/pausable.hpp"
#include "support/pause_bound.hpp"

namespace varnelle::commands::dispatcher_test {
namespace {

// Dispatches and waits for the answer, sync or async.
Answer call(const Dispatcher& d, App& app, const std::string& name, const char* args, bool* known = nullptr) {
  // The callback holds this promise by reference, which is sound only because the function waits
  // for the answer before it returns. For an unknown name dispatch gives false, and waiting on the
  // future could then hang, so the not-found answer is made here instead.
  std::promise<Answer> promise;
  auto future = promise.get_future();
  bool k = d.dispatch(app, name, json::parse(args), [&](Answer a) { promise.set_value(std::move(a)); });
  if (known) *known = k;
  if (!k) return Answer{false, json::Value(not_found_text(name)).dump(), {}};
  return future.get();
}

// The bodies read their arguments one after another, and the first that can not be read ends the
// command. That gives the order of the errors in the table test: with both keys missing,
// discard_job names dir, not id.
Dispatcher test_table() {
  Dispatcher d;
  d.add("discard_job", Runs::Async, [](App&, const Args& a) -> Reply {
    auto dir = a.get<std::string>("dir");
    auto id = a.get<std::string>("id");
    // Ordered keeps the keys as they are written here, so the reply starts with dir even when the
    // arguments start with id.
    return json::Ordered{{"dir", dir}, {"id", id}};
  });
  d.add("combine_frame", Runs::Async, [](App&, const Args& a) -> Reply {
    // The values are thrown away; the reads are there for the errors they raise on a missing or
    // wrong argument.
    a.get<std::string>("video");
    a.get<std::uint64_t>("atMs");
    auto enhance = a.optional<bool>("enhance");
    auto place = a.optional<double>("place");
    // An optional that was left out and one given as null both arrive empty, and both go back as
    // null.
    return json::Ordered{{"enhance", enhance ? json::Ordered(*enhance) : json::Ordered()},
                         {"place", place ? json::Ordered(*place) : json::Ordered()}};
  });
  d.add("pause_job", Runs::Sync, [](App&, const Args& a) -> Reply {
    a.get<std::string>("id");
    // A thread id has no JSON form, so its hash is sent and the test compares hashes.
    return json::Ordered{{"thread", std::hash<std::thread::id>()(std::this_thread::get_id())}};
  });
  d.add("frame", Runs::Async, [](App&, const Args&) -> Reply { return Bytes{1, 2, 3}; });
  d.add("boom", Runs::Async, [](App&, const Args&) -> Reply { throw std::runtime_error("it broke"); });
  d.add("paused", Runs::Async, [](App&, const Args&) -> Reply { throw Error::paused(); });
  return d;
}

}  // namespace

TEST(Dispatcher, AnswersByTable) {
  testing::FakeApp fake;
  auto d = test_table();
  // json is the answer's exact text. An error is a JSON string, which is why those expectations
  // carry their own quotes.
  struct Case { const char* name; const char* command; const char* args; bool ok; std::string json; };
  const Case cases[] = {
      {"unknown", "list_jobs", "{}", false, R"("Command list_jobs not found")"},
      {"case differs", "Discard_job", "{}", false, R"("Command Discard_job not found")"},
      {"first missing key in table order", "discard_job", "{}", false,
       R"("invalid args `dir` for command `discard_job`: command discard_job missing required key dir")"},
      {"second key missing", "discard_job", R"({"dir":"/f"})", false,
       R"("invalid args `id` for command `discard_job`: command discard_job missing required key id")"},
      {"wrong type", "discard_job", R"({"dir":1,"id":"x"})", false,
       R"("invalid args `dir` for command `discard_job`: invalid type: integer `1`, expected a string")"},
      {"extra keys ignored", "discard_job", R"({"id":"x","dir":"/f","more":[1]})", true,
       R"({"dir":"/f","id":"x"})"},
      {"optionals absent", "combine_frame", R"({"video":"v","atMs":5})", true, R"({"enhance":null,"place":null})"},
      {"optionals null", "combine_frame", R"({"video":"v","atMs":5,"enhance":null,"place":null})", true,
       R"({"enhance":null,"place":null})"},
      {"optionals given", "combine_frame", R"({"video":"v","atMs":5,"enhance":true,"place":0.5})", true,
       R"({"enhance":true,"place":0.5})"},
      {"required missing with optionals", "combine_frame", R"({"video":"v"})", false,
       R"("invalid args `atMs` for command `combine_frame`: command combine_frame missing required key atMs")"},
      {"negative for unsigned", "combine_frame", R"({"video":"v","atMs":-1})", false,
       R"("invalid args `atMs` for command `combine_frame`: invalid value: integer `-1`, expected u64")"},
      {"other failure", "boom", "{}", false, R"("it broke")"},
      {"paused", "paused", "{}", false, R"("paused")"},
  };
  for (const auto& c : cases) {
    auto a = call(d, fake.app, c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.json, c.json) << c.name;
  }
  // A reply of bytes arrives in a field of its own, and the ASSERT guards reading it.
  auto bytes = call(d, fake.app, "frame", "{}");
  ASSERT_TRUE(bytes.bytes);
  EXPECT_EQ(*bytes.bytes, (Bytes{1, 2, 3}));
}

TEST(Dispatcher, SyncBodiesRunOnTheCallingThreadBeforeReturning) {
  testing::FakeApp fake;
  auto d = test_table();
  std::optional<Answer> answer;
  // Nothing waits here: the answer must be set by the time dispatch returns, which holds only if
  // the body and the callback ran inside it.
  d.dispatch(fake.app, "pause_job", json::parse(R"({"id":"x"})"), [&](Answer a) { answer = std::move(a); });
  ASSERT_TRUE(answer);
  auto thread = json::parse(answer->json)["thread"].get<std::size_t>();
  EXPECT_EQ(thread, std::hash<std::thread::id>()(std::this_thread::get_id()));
}

TEST(Dispatcher, BlockingFailuresBecomeMessages) {
  // An exception that is not the program's own Error comes out as an Error of kind Message with
  // the original text in it. A plain result passes through unchanged, and an Error thrown inside
  // comes out as an Error.
  auto failing = [] { return blocking([]() -> int { throw std::logic_error("bad state"); }); };
  try {
    failing();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Message);
    EXPECT_NE(e.text().find("failed abnormally: bad state"), std::string::npos) << e.text();
  }
  EXPECT_EQ(blocking([] { return 7; }), 7);
  EXPECT_THROW(blocking([]() -> int { throw Error::missing("ffmpeg"); }), Error);
}

TEST(ConcurrentDispatcher, APageStopsItsCallByNumberAndClosingTheAppStopsEveryCall) {
  testing::FakeApp fake;
  Dispatcher d;
  d.add("wait", Runs::Async, [](App&, const Args& args) -> Reply {
    // The sleep is far longer than the test is willing to wait, so an answer in time shows that
    // the stop ended it.
    pausable::sleep_for(std::chrono::seconds(30), args.stop());
    return {};
  });
  // Returns as soon as the call is started, so the callback must share ownership of the promise: a
  // local one would be gone before the answer came.
  const auto start = [&](std::optional<std::uint64_t> call) {
    auto promise = std::make_shared<std::promise<Answer>>();
    d.dispatch(fake.app, "wait", json::Value::object(), [promise](Answer a) { promise->set_value(std::move(a)); },
               call);
    return promise->get_future();
  };
  // A stopped call must answer in time, as a failure, with "paused". It takes the result out of
  // the future, so it can be used once for each call.
  const auto stopped = [](std::future<Answer>& answer) {
    if (answer.wait_for(testing::kPauseBound) != std::future_status::ready) return false;
    const Answer a = answer.get();
    return !a.ok && a.json == R"("paused")";
  };

  auto seventh = start(7), eighth = start(8), unnumbered = start(std::nullopt);
  // Gives the three calls time to reach their sleep, so that the stop meets them at work.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  d.stop(7);
  EXPECT_TRUE(stopped(seventh)) << "the screen that asked closed";
  EXPECT_EQ(eighth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "the others go on";
  d.stop(9);  // a number no call has: nothing happens

  d.stop_all();
  EXPECT_TRUE(stopped(eighth));
  EXPECT_TRUE(stopped(unnumbered));
  // This call begins after stop_all, so the dispatcher has to remember that it is closing;
  // stopping only the calls it knew then would leave this one asleep.
  auto late = start(10);
  EXPECT_TRUE(stopped(late)) << "a call that starts while the app closes is stopped from the start";
}

TEST(ConcurrentDispatcher, AWaitForWhatIsPaidForEndsOnlyWhenTheAppCloses) {
  testing::FakeApp fake;
  Dispatcher d;
  d.add("paid", Runs::Async, [](App&, const Args& args) -> Reply {
    // Sleeps on quit instead of stop, the one difference from the command in the test before.
    // Stopping call 7 must leave it waiting, and only stop_all may end it.
    pausable::sleep_for(std::chrono::seconds(30), args.quit());
    return {};
  });
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  d.dispatch(fake.app, "paid", json::Value::object(), [promise](Answer a) { promise->set_value(std::move(a)); }, 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  d.stop(7);
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the screen that asked closed";
  d.stop_all();
  ASSERT_EQ(answer.wait_for(testing::kPauseBound), std::future_status::ready);
  EXPECT_EQ(answer.get().json, R"("paused")");
}

// The quit waits for a command at work that no stop ends (a save being
// written), and only for it: the process must not end under it.
TEST(ConcurrentDispatcher, TheQuitWaitsForACommandStillAtWork) {
  testing::FakeApp fake;
  Dispatcher d;
  std::promise<void> written;
  // A shared_future can be copied into the command's body, which a plain future can not.
  std::shared_future<void> write = written.get_future().share();
  d.add("save", Runs::Async, [write](App&, const Args&) -> Reply {
    write.wait();  // a write takes no stop
    return {};
  });
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  d.dispatch(fake.app, "save", json::Value::object(), [promise](Answer a) { promise->set_value(std::move(a)); });
  // Returns while the save is still blocked; the waiting is left to wait_for_calls.
  d.stop_all();
  // The limit is a point in time, not a length, and false means that a call was still at work when
  // it passed.
  EXPECT_FALSE(d.wait_for_calls(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))
      << "the save is still being written";
  // The write is finished from another thread, so it can end while this one is already waiting for
  // the calls.
  std::thread writer([&] { written.set_value(); });
  EXPECT_TRUE(d.wait_for_calls(std::chrono::steady_clock::now() + testing::kPauseBound * 10));
  EXPECT_EQ(answer.wait_for(testing::kPauseBound), std::future_status::ready) << "and answered";
  writer.join();
  // A deadline of now leaves no time to wait, so true can only mean that no call was left.
  EXPECT_TRUE(d.wait_for_calls(std::chrono::steady_clock::now())) << "nothing at work: at once";
}

TEST(SettingsCommands, GetSetAndPrices) {
  testing::FakeApp fake;
  Dispatcher d;
  register_all(d);
  auto got = call(d, fake.app, "get_settings", "{}");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.json.rfind("{\"library_dir\":", 0), 0u);
  // Reading the settings gives the defaults and does not write a file.
  EXPECT_FALSE(std::filesystem::exists(fake.shell.config_dir() / "settings.json"));

  // The unknown key x is ignored, and the whole number 1 is read as the price 1.0. The new library
  // folder is also handed to the shell as a media folder.
  auto set = call(d, fake.app, "set_settings", R"({"settings":{"library_dir":"/films","dont_ask_under_usd":1,"x":1}})");
  EXPECT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, "null");
  ASSERT_EQ(fake.shell.media().size(), 1u);
  EXPECT_EQ(fake.shell.media()[0], std::filesystem::path("/films"));
  EXPECT_EQ(Settings::load(fake.shell.config_dir()).dont_ask_under_usd, 1.0);

  // A rate given as text is refused while the arguments are read, so the settings saved before,
  // with /films, must still be there.
  auto bad = call(d, fake.app, "set_settings", R"({"settings":{"rates":{"gemini":"1"}}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json.rfind("\"invalid args `settings` for command `set_settings`: invalid type: string", 0), 0u)
      << bad.json;
  EXPECT_EQ(Settings::load(fake.shell.config_dir()).library_dir, std::filesystem::path("/films"));

  auto prices = call(d, fake.app, "price_table", "{}");
  EXPECT_EQ(json::parse(prices.json).size(), 10u);
}

TEST(SettingsCommands, MediaScopeWidensEvenWhenTheSaveFails) {
  testing::FakeApp fake;
  Dispatcher d;
  register_all(d);
  // With no config folder the save fails with "unknown path". The media folder is there all the
  // same, so it has to be added before the save or regardless of how it ends.
  fake.shell.no_config = true;
  auto set = call(d, fake.app, "set_settings", R"({"settings":{"library_dir":"/new"}})");
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.json, R"("unknown path")");
  EXPECT_EQ(fake.shell.media().size(), 1u);
}

}  // namespace varnelle::commands::dispatcher_test
