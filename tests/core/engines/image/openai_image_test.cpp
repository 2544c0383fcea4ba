// The poster engine: its brief, its form as the service reads it back, the
// cost of a reply, the refusals, and one drawing against a fake service.
#include "core/engines/image/openai_image.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "fakes/http_server.hpp"
#include "platform/keystore.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::openai_image::openai_image_test {
namespace {
using testing::error_text;

// A shelf of its own for each drawing: nothing kept answers it.
paid::Shelf fresh_shelf() { return paid::Shelf(testing::temp_dir("kept")); }

TEST(OpenAiImageBrief, PosterWithTitleAndBannerWithout) {
  // The spaces and the tab around the title are trimmed before it is quoted. The whole text is
  // compared, so any change of wording in the poster's brief has to be made here too.
  EXPECT_EQ(brief(Kind::Poster, "  The Long Night \t"),
            "Redesign the supplied reference artwork into polished cinematic key art. The film is called \"The Long "
            "Night\"; use that only for the mood, never write it.\n"
            "Make a portrait 2:3 theatrical movie POSTER (1024 \u00D7 1536). Compose vertically: the lead character or "
            "central story subject large in the upper and central area, the world of the story around them for depth "
            "(foreground, subject, background). Keep the lower third calm and darker, with no faces or important "
            "detail in it: the exact title is set there afterwards. Keep faces and story-defining props away from "
            "the edges.\n"
            "Preserve the recognizable main characters, their faces, costumes, props, setting, genre, mood and "
            "visual motifs from the reference, so a viewer knows it is the same film. Do not invent new main "
            "characters, and do not identify anyone.\n"
            "Strong subject hierarchy, atmospheric depth, dramatic genre-appropriate lighting, refined colour "
            "grading, crisp detail.\n"
            "Do not draw any text, letters, numbers, title, logo, watermark, border or placeholder text. Remove any "
            "text, logos and watermarks that are in the reference.");

  // A title of nothing but spaces counts as none: the sentence about the film's name is left out
  // and the first line ends after "key art."
  const std::string banner = brief(Kind::Banner, "   ");
  EXPECT_EQ(banner.substr(0, banner.find('\n')),
            "Redesign the supplied reference artwork into polished cinematic key art.");
  EXPECT_NE(banner.find("\nMake a wide 3:1 WEBSITE HERO BANNER (drawn at 1920 \u00D7 640; the top"), std::string::npos);
  // Four line breaks make five paragraphs, as in the poster's brief, and none follows the last.
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 4);
  EXPECT_NE(banner.back(), '\n');
}

TEST(OpenAiImagePicture, CostFromTokenUsage) {
  const std::string png = base64::encode("\x89PNG....");
  struct Case { const char* name; std::string usage; double usd; };
  // The sums fit 5 dollars per million plain or text input tokens, 8 per million image input
  // tokens and 30 per million output tokens. First case: 100 x 5 + 1000 x 30 = 30500 millionths,
  // or 0.0305. Second: 200 x 8 + 50 x 5 + 4000 x 30 = 121850, or 0.12185, with the 99999 ignored.
  // Third: the details add to 0, so 100.0 is priced as plain input, and the output count given as
  // text adds nothing, which leaves 0.0005.
  const Case cases[] = {
      {"input tokens stand in when there are no details", R"({"input_tokens":100,"output_tokens":1000})", 0.0305},
      {"details win over input tokens",
       R"({"input_tokens":99999,"input_tokens_details":{"image_tokens":200,"text_tokens":50},"output_tokens":4000})",
       0.12185},
      {"details that add to nothing fall back",
       R"({"input_tokens":100.0,"input_tokens_details":{"image_tokens":0},"output_tokens":"10"})", 0.0005},
      {"no usage", "null", 0},
  };
  for (const auto& c : cases) {
    // The usage is pasted in as raw JSON, so "null" becomes a usage key holding null, which costs
    // nothing and is no error.
    const Drawn drawn = picture(json::parse(R"({"data":[{"b64_json":")" + png + R"("}],"usage":)" + c.usage + "}"));
    EXPECT_NEAR(drawn.usd, c.usd, 1e-12) << c.name;
    // The picture stays in base64, exactly as the reply had it.
    EXPECT_EQ(drawn.png_b64, png) << c.name;
  }
}

TEST(OpenAiImagePicture, RepliesWithoutAReadablePicture) {
  const std::string none = "OpenAI answered without a picture. Try again.";
  struct Case { const char* name; std::string reply; std::string error; };
  // Two messages are told apart: no text under b64_json in the first element of a data array means
  // no picture came, while text that does not decode means a damaged one. Decoding is strict: Zh==
  // has non-zero bits under its padding, and the \n, which JSON turns into a real line break, is
  // refused rather than skipped.
  const Case cases[] = {
      {"empty data", R"({"data":[]})", none},
      {"an address instead", R"({"data":[{"url":"https://x/y.png"}]})", none},
      {"not an array", R"({"data":{"b64_json":"AAAA"}})", none},
      {"a number", R"({"data":[{"b64_json":5}]})", none},
      {"not canonical", R"({"data":[{"b64_json":"Zh=="}]})", "OpenAI's picture could not be read ("},
      {"line breaks", R"({"data":[{"b64_json":"AAAA\nAAAA"}]})", "OpenAI's picture could not be read ("},
  };
  // Only the start is compared, because the message for a damaged picture goes on with a detail.
  for (const auto& c : cases)
    EXPECT_EQ(error_text([&] { picture(json::parse(c.reply)); }).substr(0, c.error.size()), c.error) << c.name;
}

TEST(OpenAiImageRefused, RulesInOrder) {
  const std::string wait = "OpenAI is limiting requests right now. Wait a minute, then try again.";
  struct Case { long status; std::string body; std::string message; };
  // The order matters where two rules fit: a 401 is about the key even when the code says
  // moderation_blocked. The word "verified" is found in any case, but the quota codes are matched
  // exactly, so Insufficient_Quota falls through to the plain 429 message. A body that is not JSON
  // is never quoted, a code that is a number matches no rule, and the braces in "Bad size {1}"
  // must come out as they are, not be taken for a format field.
  const Case cases[] = {
      {401, R"({"error":{"code":"moderation_blocked"}})",
       "OpenAI did not accept the key. Save a new one in Settings, then try again."},
      {400, R"({"error":{"code":"moderation_blocked","message":"no"}})",
       "OpenAI's safety check refused this picture. Try another reference image, or change the title."},
      {403, R"({"error":{"message":"Your organization must be VERIFIED to use this model."}})",
       "OpenAI asks this organization to be verified before it can use image models. Verify it at "
       "platform.openai.com/settings/organization, then try again."},
      {403, R"({"error":{"message":"Project lacks access."}})", "OpenAI answered 403 (Project lacks access.). Try again."},
      {429, R"({"error":{"code":"insufficient_quota"}})",
       "The OpenAI account is out of credit or at its spending limit. Add credit at platform.openai.com, then try "
       "again."},
      {429, R"({"error":{"code":"organization_usage_limit_exceeded"}})",
       "The OpenAI account is out of credit or at its spending limit. Add credit at platform.openai.com, then try "
       "again."},
      {429, R"({"error":{"code":"Insufficient_Quota"}})", wait},
      {429, "Too many", wait},
      {500, "<html><body>Oops</body></html>", "OpenAI answered 500 (no reason given). Try again."},
      {400, R"({"error":{"code":7,"message":"Bad size {1}"}})", "OpenAI answered 400 (Bad size {1}). Try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.status, c.body).text(), c.message) << c.status << " " << c.body;
}

// One part of a form as the service read it, in order.
struct ReadPart {
  std::string name, filename, content_type, data;
};

struct Service {
  testing::FakeServer server;
  std::mutex mutex;
  // Grows with each request and is not cleared, so indexes into it hold for the first form sent to
  // this Service.
  std::vector<ReadPart> parts;
  std::string reply = R"({"data":[{"b64_json":"iVBORw=="}],"usage":{"input_tokens":10,"output_tokens":100}})";
  int status = 200;

  Service() {
    server.routes().Post("/v1/images/edits",
                         [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                           // Taking a ContentReader hands the handler the form while it is read,
                           // which keeps the parts in the order they were sent.
                           std::lock_guard lock(mutex);
                           read(
                               [&](const httplib::MultipartFormData& part) {
                                 // Called at the head of a part, before its data, so the entry
                                 // starts out empty. Returning true lets the reading go on.
                                 parts.push_back({part.name, part.filename, part.content_type, ""});
                                 return true;
                               },
                               [&](const char* data, std::size_t n) {
                                 // One part's data may come in several pieces; each is added to
                                 // the part opened last.
                                 parts.back().data.append(data, n);
                                 return true;
                               });
                           res.status = status;
                           res.set_content(reply, "application/json");
                         });
    server.start();
  }
};

struct Keys {
  // Must stay above `keys`, which is built from it: members are made in the order of declaration
  // and destroyed in reverse.
  keystore::MemoryStore store;
  keys::KeyStore keys{store, "test"};
};

TEST(OpenAiImageDraw, SendsTheFormInOrderWithTheKey) {
  Service service;
  Keys k;
  k.keys.set(keys::KeyId::OpenAi, "sk-test");
  // The length is given because these are bytes, not text: two of the JPEG marker and four letters
  // make 6.
  const Drawn drawn = draw(Kind::Banner, Quality::High, "Film", std::string("\xFF\xD8jpeg", 6), fresh_shelf(), {}, k.keys,
                           service.server.url("/v1"));
  EXPECT_EQ(drawn.png_b64, "iVBORw==");
  // From the default reply: 10 x 5 + 100 x 30 = 3050 millionths of a dollar.
  EXPECT_DOUBLE_EQ(drawn.usd, 0.00305);

  const auto seen = service.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
  std::vector<std::string> names;
  // Read without the lock, as the reply is sent after the handler has returned and the form is
  // complete by then.
  for (const auto& p : service.parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"model", "prompt", "size", "quality", "output_format", "image[]"}));
  EXPECT_EQ(service.parts[0].data, "gpt-image-2.6-sunburst");
  EXPECT_EQ(service.parts[1].data, brief(Kind::Banner, "Film"));
  EXPECT_EQ(service.parts[2].data, "1920x640");
  EXPECT_EQ(service.parts[3].data, "high");
  EXPECT_EQ(service.parts[4].data, "png");
  EXPECT_EQ(service.parts[5].filename, "reference.jpg");
  EXPECT_EQ(service.parts[5].content_type, "image/jpeg");
  EXPECT_EQ(service.parts[5].data, std::string("\xFF\xD8jpeg", 6));
  // The fields the banner drawing did not cover, by the order checked above: 2 is the size and 3
  // the quality.
  EXPECT_EQ(form(Kind::Poster, Quality::Medium, "", "")[2].data, "1024x1536");
  EXPECT_EQ(form(Kind::Poster, Quality::Medium, "", "")[3].data, "medium");
}

TEST(OpenAiImageDraw, FailuresInTheUsersWords) {
  Keys k;
  // With no key saved the drawing ends before it connects; otherwise the message would say that
  // OpenAI could not be reached.
  EXPECT_EQ(error_text([&] { draw(Kind::Poster, Quality::High, "", "x", fresh_shelf(), {}, k.keys, "http://127.0.0.1:1/v1"); }),
            "No OpenAI key is saved. Add it in Settings, then try again.");
  k.keys.set(keys::KeyId::OpenAi, "sk-test");

  // With a key saved and nothing listening on the port, the failure is that of the connection. Its
  // detail varies, so the fixed words around it are checked, and that the key is not among them.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
  const std::string unreachable = error_text([&] { draw(Kind::Poster, Quality::High, "", "x", fresh_shelf(), {}, k.keys, closed); });
  EXPECT_EQ(unreachable.rfind("Could not reach OpenAI: ", 0), 0u) << unreachable;
  EXPECT_NE(unreachable.find(". Check the connection, then try again."), std::string::npos);
  EXPECT_EQ(unreachable.find("sk-test"), std::string::npos);

  Service service;
  service.status = 401;
  EXPECT_EQ(error_text([&] { draw(Kind::Poster, Quality::High, "", "x", fresh_shelf(), {}, k.keys, service.server.url("/v1")); }),
            "OpenAI did not accept the key. Save a new one in Settings, then try again.");
  service.status = 200;
  // A reply with status 200 that is not JSON keeps the parser's own message, unlike the refusals,
  // which are worded for OpenAI.
  service.reply = "not json";
  EXPECT_EQ(error_text([&] { draw(Kind::Poster, Quality::High, "", "x", fresh_shelf(), {}, k.keys, service.server.url("/v1")); })
                .rfind("could not read JSON: ", 0),
            0u);
}

TEST(OpenAiImageDraw, AStalledReplyEndsAtTheLimit) {
  testing::FakeServer server;
  server.routes().Post("/v1/images/edits", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the reply back well past the drawing's limit. It sleeps in steps of 20 ms and looks at
    // stopping() between them, so that the server can shut down without waiting out the whole
    // bound.
    for (const auto until = std::chrono::steady_clock::now() + varnelle::testing::hang_bound(); std::chrono::steady_clock::now() < until && !server.stopping();) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content("{}", "application/json");
  });
  server.start();
  Keys k;
  k.keys.set(keys::KeyId::OpenAi, "sk-test");
  const std::string text = error_text([&] {
    // The limit of 300 ms has to end the call while the handler above is still holding its answer.
    draw(Kind::Poster, Quality::Medium, "", "x", fresh_shelf(), {}, k.keys, server.url("/v1"), std::chrono::milliseconds(300));
  });
  // Sent whole and never answered: the picture may have been drawn.
  EXPECT_EQ(text.rfind("The picture was paid for, but its answer never came (", 0), 0u) << text;
}

}  // namespace
}  // namespace varnelle::openai_image::openai_image_test
