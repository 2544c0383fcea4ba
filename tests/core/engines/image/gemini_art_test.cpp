// The key-art engine: the frame choice read from Gemini's answer, both
// request bodies against golden files, the picture's search order, and the
// polled drawing against a fake interactions service.
#include "core/engines/image/gemini_art.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/files.hpp"
#include "core/base64.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "fakes/sleeps.hpp"
#include "platform/keystore.hpp"
#include "platform/pausable.hpp"
#include "support/error_text.hpp"
#include "support/pause_bound.hpp"
#include "support/stop_timing.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::gemini_art {
namespace {
using namespace std::chrono_literals;
using fakes::ScopedEnv;
using testing::error_text;

// A shelf of its own for each drawing: nothing kept answers it.
paid::Shelf fresh_shelf() { return paid::Shelf(testing::temp_dir("kept")); }

const auto kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";
const std::string kNoFace =
    "Gemini found no clear face in the moments it was shown. Find the best moments again, or pick a close-up "
    "yourself.";

TEST(GeminiArtPlanAnswer, KeepsWholeNumbersInRange) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t n;
    std::vector<std::uint32_t> frames;
    std::vector<std::string> headline;
  };
  // Gemini numbers the stills from 1, the plan from 0. In the first case [3,3,5,3,1] loses the
  // second 3, is cut to 3, 5, 3 and comes out as {2, 4, 2}: a repeat that is not next to its twin
  // stays. In the second, n is 12, so 0, -1 and 13 are out of range, while 2.0 and 1e0 are skipped
  // because they are written as floats, although their values would fit. That leaves 4 and 12, as
  // {3, 11}.
  const Case cases[] = {
      {"consecutive repeats dropped, first three kept", R"({"frames":[3,3,5,3,1],"line1":"  word  ","line2":""})",
       12, {2, 4, 2}, {"word"}},
      {"everything else skipped", R"({"frames":[0,-1,13,2.0,"4",4,1e0,null,12],"line1":5,"line2":" b c "})", 12,
       {3, 11}, {"b c"}},
      {"no lines is no error", " \n{\"frames\":[1]}\n ", 1, {0}, {}},
      {"Khmer lines trimmed", "{\"frames\":[2,1],\"line1\":\"\u1780\u17B6\u179A \",\"line2\":\"\u17A2\u17B8\"}", 2,
       {1, 0}, {"\u1780\u17B6\u179A", "\u17A2\u17B8"}},
  };
  for (const auto& c : cases) {
    const Plan plan = plan_answer(c.answer, c.n);
    EXPECT_EQ(plan.frames, c.frames) << c.name;
    EXPECT_EQ(plan.headline, c.headline) << c.name;
  }

  struct Fails { const char* name; std::string answer; std::size_t n; std::string error; };
  // Two kinds of failure: JSON that reads well but leaves no frame after the filter ends in
  // kNoFace, and words before or after the JSON are refused as a whole. With n at 0 even frame 1
  // is out of range.
  const Fails fails[] = {
      {"no usable frame", R"({"frames":[0,13,2.0],"line1":"a"})", 12, kNoFace},
      {"frames not a list", R"({"frames":"1"})", 12, kNoFace},
      {"no stills shown", R"({"frames":[1]})", 0, kNoFace},
      {"words around the JSON", "Sure! {\"frames\":[1]}", 12, "Gemini's answer was not the JSON asked for ("},
      {"words after the JSON", "{\"frames\":[1]} thanks", 12, "Gemini's answer was not the JSON asked for ("},
  };
  for (const auto& c : fails) {
    // Compared up to the expected length, because the message about the JSON goes on with a detail
    // after its bracket. The parser's own wording must not show through there.
    const std::string text = error_text([&] { plan_answer(c.answer, c.n); });
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(text.find("could not read JSON"), std::string::npos) << c.name;
  }
}

TEST(GeminiArtRequests, MatchTheGoldenBodies) {
  const Stills stills{"\xFF\xD8one", "\xFF\xD8two"};
  // Both sides are compared as parsed JSON, so spacing and line breaks in the golden files carry
  // no weight.
  EXPECT_EQ(plan_question("Night \"Train\"", {"Hello.", "Who is there?"}, stills),
            json::parse(read_bytes(kFixtures / "plan_question.json")));
  EXPECT_EQ(body(Kind::Banner, stills), json::parse(read_bytes(kFixtures / "art_banner.json")));

  const json::Value thumbnail = body(Kind::Thumbnail, {"x"});
  EXPECT_EQ(thumbnail["response_format"]["image_size"], "1K");
  EXPECT_EQ(thumbnail["response_format"]["aspect_ratio"], "16:9");
  // One still gives two input elements, the prompt text first and the picture after it. The count
  // named in the prompt has to agree with the stills passed in.
  EXPECT_EQ(thumbnail["input"].size(), 2u);
  EXPECT_EQ(thumbnail["input"][0]["text"].get<std::string>().rfind("The 1 attached picture(s) are", 0), 0u);
  EXPECT_NE(thumbnail["input"][0]["text"].get<std::string>().find("\nLayout: a 16:9 YouTube thumbnail"),
            std::string::npos);
}

TEST(GeminiArtPicture, SearchOrderAndReasons) {
  const std::string one = base64::encode("one"), two = base64::encode("two");
  const std::string no_picture = "Gemini made no picture (";
  struct Case { const char* name; std::string reply; std::string bytes_or_error; };
  // The order is output_image, then the model_output steps, then a reason for the error. In the
  // second case output_image holds the number 7 and is passed over, the thought step's image is
  // ignored, and "two" comes from the first model_output step. In the third the search ends at the
  // first image element: it has no data, and the readable one behind it is not tried.
  const Case cases[] = {
      {"output image first",
       R"({"output_image":{"data":")" + one + R"("},"steps":[{"type":"model_output","content":[{"type":"image","data":")" +
           two + R"("}]}]})",
       "one"},
      {"the first image of the model's steps",
       R"({"output_image":{"data":7},"steps":[{"type":"thought","content":[{"type":"image","data":")" + one +
           R"("}]},{"type":"model_output","content":[{"type":"text","text":"t"},{"type":"image","data":")" + two +
           R"("}]},{"type":"model_output","content":[{"type":"image","data":")" + one + R"("}]}]})",
       "two"},
      {"a first image without data makes no picture",
       R"({"steps":[{"type":"model_output","content":[{"type":"image"},{"type":"image","data":")" + one + R"("}]}]})",
       "Gemini made no picture (no reason given). Try another moment."},
      {"output text is the reason",
       R"({"status":"failed","output_text":"Refused.","steps":[{"type":"model_output","content":[{"type":"text","text":"other"}]}]})",
       "Gemini made no picture (Refused.). Try another moment."},
      {"else the first text element",
       R"({"steps":[{"type":"model_output","content":[{"type":"text","text":"I cannot."}]}]})",
       "Gemini made no picture (I cannot.). Try another moment."},
      {"damaged picture", R"({"output_image":{"data":"Zh=="}})", "Gemini's picture could not be read ("},
  };
  for (const auto& c : cases) {
    // Holds the picture's bytes or the start of the error, so one expected column serves both
    // outcomes. The cut lets the damaged picture match without its detail; Zh== is refused because
    // the bits left under its padding are not zero.
    std::string got;
    try {
      got = picture(json::parse(c.reply));
    } catch (const Error& e) {
      got = e.text().substr(0, std::min(e.text().size(), c.bytes_or_error.size()));
    }
    EXPECT_EQ(got, c.bytes_or_error) << c.name;
  }
  // A reason is cut to 200 characters, so 300 go in and 200 come out, with the rest of the
  // sentence intact.
  const std::string long_reason(300, 'r');
  EXPECT_EQ(error_text([&] { picture({{"output_text", long_reason}}); }),
            "Gemini made no picture (" + std::string(200, 'r') + "). Try another moment.");
}

// A fake interactions service: the POST answers `first`, each GET the next of `polls`.
struct Interactions {
  testing::FakeServer server;
  // The handlers run on the server's threads; under the lock, taking the next answer and counting
  // it are one step.
  std::mutex mutex;
  std::string first;
  // Needs at least one answer before a drawing that polls: when empty, size() - 1 wraps round to
  // the largest size_t and at() throws.
  std::vector<std::string> polls;
  std::size_t polled = 0;

  Interactions() {
    server.routes().Post("/v1beta/interactions", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(first, "application/json");
    });
    server.routes().Get(R"(/v1beta/interactions/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // The last poll's answer stands for every later one.
      res.set_content(polls.at(std::min(polled++, polls.size() - 1)), "application/json");
    });
    server.start();
  }
};

TEST(GeminiArtDraw, PollsEveryThreeSecondsUntilDone) {
  Interactions service;
  // Sends the drawing to the fake service. The address ends in a slash, yet the polls below arrive
  // with a single one before v1beta, so the two are joined without doubling it.
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", service.server.url("/"));
  keystore::MemoryStore store;
  keys::KeyStore keys(store, "test");  // no saved key: the placeholder goes instead
  const std::string jpeg = base64::encode("\xFF\xD8jpeg");

  service.first = R"({"id":"i-1","status":"completed","output_image":{"data":")" + jpeg + R"("}})";
  fakes::Sleeps sleeps;
  EXPECT_EQ(draw(Kind::Thumbnail, {"a"}, fresh_shelf(), {}, sleeps.sleeper(), keys), "\xFF\xD8jpeg");
  // The POST already brought the finished picture, so nothing was waited for or polled.
  EXPECT_TRUE(sleeps.waits.empty());
  auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "qzmv");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(seen[0].body), body(Kind::Thumbnail, {"a"}));

  service.first = R"({"id":"i-2","status":"queued"})";
  // The second drawing goes queued, in_progress, failed: two polls, the second of which ends it
  // with its output_text as the reason.
  service.polls = {R"({"id":"i-2","status":"in_progress"})",
                   R"({"id":"i-2","status":"failed","output_text":")" + std::string(250, 'x') + R"("})"};
  EXPECT_EQ(error_text([&] { draw(Kind::Banner, {"a"}, fresh_shelf(), {}, sleeps.sleeper(), keys); }),
            "Gemini made no picture (" + std::string(200, 'x') + "). Try another moment.");
  // A wait comes before each poll, the first included. The earlier drawing added none, so both
  // entries belong to this one.
  EXPECT_EQ(sleeps.waits, (std::vector<std::chrono::milliseconds>{3s, 3s}));
  seen = service.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Requests 0 and 1 are the POSTs of the two drawings, 2 and 3 the polls. A poll has no body, so
  // it carries the key but no Content-Type.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path, "/v1beta/interactions/i-2");
    EXPECT_EQ(seen[i].header("x-goog-api-key"), "qzmv");
    EXPECT_FALSE(seen[i].has_header("Content-Type"));
  }
}

TEST(GeminiArtDraw, AnUnfinishedDrawingEndsAtItsTimeLimitOrAtOnceOnAStop) {
  Interactions service;
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", service.server.url("/"));
  keystore::MemoryStore store;
  keys::KeyStore keys(store, "test");
  // An id that reads as a path of its own stays one segment of the poll's address.
  service.first = R"({"id":"../files/x?y","status":"queued"})";
  service.polls = {R"({"id":"../files/x?y","status":"in_progress"})"};
  // Ignores the wait it is asked for and takes 10 ms, so several polls can fit into the 200 ms
  // limit below; a real three-second wait would outlast it. The stop token is still passed on.
  const engines::Sleeper brief = [](std::chrono::milliseconds, std::stop_token stop) {
    pausable::sleep_for(10ms, stop);
  };

  Limits limits;
  // The limit is worded in seconds, so 200 ms must read as 0.2.
  limits.drawing = 200ms;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { draw(Kind::Thumbnail, {"a"}, fresh_shelf(), {}, brief, keys, gemini_stt::kPublicBase, limits); }),
            "Gemini did not finish the picture within 0.2 seconds. Try again, or try another moment.");
  EXPECT_LT(std::chrono::steady_clock::now() - began, varnelle::testing::scaled(3s));
  const auto seen = service.server.requests();
  ASSERT_GE(seen.size(), 2u) << "it polled before giving up";
  // Looks at the target as sent, before decoding: both slashes become %2F and the question mark
  // %3F. Request 0 is the POST, so the loop starts at 1.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].target, "/v1beta/interactions/..%2Ffiles%2Fx%3Fy");

  // The screen closes while the drawing is polled with the real three-second waits.
  EXPECT_LT(testing::time_to_stop(200ms, [&](std::stop_token stop) {
              // The service still answers in_progress and the limits are the defaults, so the stop
              // has to break off the wait itself.
              draw(Kind::Banner, {"a"}, fresh_shelf(), stop, engines::real_sleeper(), keys);
            }),
            testing::kPauseBound);
}

TEST(GeminiArtDraw, NeedsAKeyWithoutTheTestAddress) {
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", std::nullopt);
  keystore::MemoryStore store;
  keys::KeyStore keys(store, "test");
  fakes::Sleeps sleeps;
  // Without the test address no placeholder key is used. The error has to be about the key, which
  // shows the check comes before any attempt to connect to this address.
  EXPECT_NE(error_text([&] { draw(Kind::Banner, {"a"}, fresh_shelf(), {}, sleeps.sleeper(), keys, "http://127.0.0.1:1"); })
                .find("Gemini key"),
            std::string::npos);
}

}  // namespace
}  // namespace varnelle::gemini_art
