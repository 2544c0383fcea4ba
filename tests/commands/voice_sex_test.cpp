// The speaker-sex commands end to end: a film folder with real sound, the
// pitch guess by the real ffmpeg, and the Gemini gates before anything is cut
// or sent (uploads go to a refusing fake on 127.0.0.1), and Gemini's answer
// kept in the film so that asking again pays nothing.
#include <gtest/gtest.h>

#include <atomic>

#include "core/engines/gemini.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"
#include "support/two_voices.hpp"

namespace varnelle::commands {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::Studio;

struct SexFilm {
  Studio studio;
  fs::path dir = testing::temp_dir("film");
  testing::FakeServer store;
  std::optional<ScopedEnv> uploads;

  SexFilm() {
    EXPECT_TRUE(testing::make_two_voices(dir));
    store.routes().Post("/upload/v1beta/files", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"error":{"message":"API key not valid"}})", "application/json");
    });
    store.start();
    uploads.emplace("VARNELLE_GEMINI_STT_URL", store.url());
  }
  json::Value args(json::Value extra = json::Value::object()) const {
    extra["dir"] = dir.string();
    return extra;
  }
};

TEST(VoiceSexCommands, PitchUnlessGeminiIsAskedForExactly) {
  SexFilm f;
  const std::string want = R"({"S1":{"gender":"male","hz":120},"S2":{"gender":"female","hz":)";
  for (const json::Value& extra : {json::Value::object(), json::Value{{"with", "pitch"}}, json::Value{{"with", "Gemini"}},
                                   json::Value{{"with", nullptr}, {"confirmedUsd", 3}}}) {
    const std::string reply = f.studio.text("voice_guess_sex", f.args(extra));
    EXPECT_EQ(reply.substr(0, want.size()), want) << extra;
  }
  EXPECT_TRUE(f.store.requests().empty());
}

TEST(VoiceSexCommands, GeminiGatesCutAndSendNothing) {
  SexFilm f;
  const fs::path clips = f.dir / ".work" / "sex";
  EXPECT_EQ(f.studio.error("voice_guess_sex", f.args({{"with", "gemini"}})), "Add your Gemini key first, in Settings.");
  f.studio.keys.set(keys::KeyId::Gemini, "test-key");
  EXPECT_EQ(f.studio.error("voice_guess_sex", f.args({{"with", "gemini"}})), "Confirm the estimated cost before starting.");
  EXPECT_FALSE(fs::exists(clips));
  EXPECT_TRUE(f.store.requests().empty());

  // Any confirmed amount goes ahead: the clips are cut and the refusing store is asked.
  EXPECT_EQ(f.studio.error("voice_guess_sex", f.args({{"with", "gemini"}, {"confirmedUsd", 0}})),
            "Gemini did not accept the key (API key not valid). Save a new key, then resume.");
  EXPECT_EQ(f.store.requests().size(), 1u);
  EXPECT_TRUE(fs::exists(clips / "S1.flac"));
  EXPECT_TRUE(fs::exists(clips / "S2.flac"));
}

// Gemini's file store and content service, both accepting, on 127.0.0.1.
struct GeminiStandIn {
  testing::FakeServer server;
  std::atomic<int> asked{0};
  GeminiStandIn() {
    server.routes().Post("/upload/v1beta/files", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("x-goog-upload-url", server.url("/store"));
    });
    server.routes().Post("/store", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"file":{"uri":"https://files.example/1","state":"ACTIVE"}})", "application/json");
    });
    server.routes().Post(R"(/v1beta/models/([^:]+):generateContent)", [this](const httplib::Request&,
                                                                             httplib::Response& res) {
      ++asked;
      res.set_content(R"({"candidates":[{"content":{"parts":[{"text":"{\"speakers\":[{\"tag\":\"S2\",)"
                      R"(\"gender\":\"female\"}]}"}]}}]})",
                      "application/json");
    });
    server.start();
    gemini::set_base_for_tests(server.url("/v1beta"));
  }
  ~GeminiStandIn() { gemini::set_base_for_tests(std::nullopt); }
};

// The answer is kept in the film before it is handed back: asked again for
// the same lines (a screen that closed on the first answer), it comes back
// with nothing sent; lines changed since are asked about anew.
TEST(VoiceSexCommands, GeminisAnswerIsKeptInTheFilmAndNotPaidForTwice) {
  SexFilm f;
  GeminiStandIn gemini;
  f.uploads.emplace("VARNELLE_GEMINI_STT_URL", gemini.server.url("/"));
  f.studio.keys.set(keys::KeyId::Gemini, "test-key");
  const json::Value ask = f.args({{"with", "gemini"}, {"confirmedUsd", 0.01}});
  const std::string want = R"({"S2":{"gender":"female","hz":0}})";
  EXPECT_EQ(f.studio.text("voice_guess_sex", ask), want);
  EXPECT_EQ(f.studio.text("voice_guess_sex", ask), want);
  EXPECT_EQ(gemini.asked, 1);
  EXPECT_EQ(gemini.server.requests().size(), 5u) << "two uploads of two requests, then one question";

  testing::write_text(f.dir / "film.km.srt",
                      "1\n00:00:00,500 --> 00:00:03,000\n[S1] low\n\n2\n00:00:05,500 --> 00:00:09,000\n[S2] high\n");
  EXPECT_EQ(f.studio.text("voice_guess_sex", ask), want);
  EXPECT_EQ(gemini.asked, 2);
}

TEST(VoiceSexCommands, QuoteNeedsNoKeyAndBothNeedTheSubtitles) {
  SexFilm f;
  const json::Value quote = f.studio.ok("voice_sex_quote", f.args());
  EXPECT_DOUBLE_EQ(quote["quantity"].get<double>(), 7.0 / 3600);
  EXPECT_EQ(quote["rate"]["engine"], "gemini_listen");
  fs::remove(f.dir / "film.km.srt");
  EXPECT_EQ(f.studio.error("voice_sex_quote", f.args()), "This film has no .km.srt.");
  EXPECT_EQ(f.studio.error("voice_guess_sex", f.args()), "This film has no .km.srt.");
}

TEST(VoiceSexCommands, VoxcpmLocalStatusCreatesNothing) {
  SexFilm f;
  const json::Value status = f.studio.ok("voxcpm_local_status", json::Value::object());
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["dir"], (testing::home() / ".varnelle" / "voxcpm-local").string());
}

}  // namespace
}  // namespace varnelle::commands
