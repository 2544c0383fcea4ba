// The key-art commands: the gate before anything else, the stills made with
// real ffmpeg from a generated film and counted in the fake services'
// requests, the dialogue lines, and the drawing's bytes.
#include "commands/key_art.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "core/closing.hpp"
#include "core/paid.hpp"
#include "core/publish/key_art.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/gemini_art_service.hpp"
#include "fakes/http_server.hpp"
#include "support/refused_answers.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::key_art_test {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::write_text;

// The fake, with what the tests read of the one request sent.
struct Gemini : fakes::GeminiArtService {
  // The stills in the one request sent, counted in its body.
  std::size_t stills_sent() const {
    const auto seen = server.requests();
    EXPECT_EQ(seen.size(), 1u);
    if (seen.empty()) return 0;
    const json::Value body = json::parse(seen[0].body);
    std::size_t n = 0;
    if (body.contains("contents"))
      for (const auto& part : body["contents"][0]["parts"]) n += part.contains("inlineData");
    else
      for (const auto& item : body["input"]) n += item["type"] == "image";
    return n;
  }
  std::string question() const { return json::parse(server.requests().at(0).body)["contents"][0]["parts"][0]["text"]; }
};

struct Studio : testing::Studio {
  explicit Studio(double dont_ask_under = 1, bool with_key = true) {
    Settings s = Settings::defaults();
    s.gemini_model = "g-model";
    s.dont_ask_under_usd = dont_ask_under;
    s.save(shell.config_dir());
    if (with_key) keys.set(keys::KeyId::Gemini, "g-key");
    // No drawing kept, or held in memory, by an earlier test of this process.
    paid::Shelf(shell.config_dir() / "paid" / "pictures").clear();
    fs::remove_all(shell.config_dir() / "paid");
  }
  std::string plan(const Gemini& gemini, json::Value args) {
    const Answer a = run_body(app, [&](App& app, const Args& a) { return combine_art_plan(app, a, gemini.content_base()); },
                              Args("combine_art_plan", std::move(args)));
    return a.ok ? a.json : "error: " + json::parse(a.json).get<std::string>();
  }
};

// A 3-second film, made once.
const fs::path& film() {
  static const fs::path video = [] {
    const fs::path v = testing::temp_dir("key-art") / "film.mp4";
    EXPECT_TRUE(testing::make_video(v, 3));
    return v;
  }();
  return video;
}

json::Value moments(std::size_t n) {
  json::Value at = json::Value::array();
  for (std::size_t i = 0; i < n; ++i) at.push_back(i * 100);
  return at;
}

const std::string kPastTheEnd = "There is no picture at that moment. Pick a moment before the end of the film.";

TEST(KeyArtCommands, TheGateComesFirst) {
  const std::string no_key = "Add your Gemini key first, in Settings.";
  const std::string confirm = "Confirm the estimated cost before starting.";
  struct Case {
    const char* name;
    double limit;
    bool key;
    json::Value confirmed;
    json::Value at;
    std::string plan, art;
  };
  const Case cases[] = {
      {"no key beats no confirmation", 0, false, nullptr, json::Value::array(), no_key, no_key},
      {"the cost at its limit", 0.08, true, nullptr, moments(1), confirm, confirm},
      {"a moment past the end", 1, true, nullptr, json::Value::array({60'000}), kPastTheEnd, kPastTheEnd},
      {"no moment to draw", 0, true, 0.01, json::Value::array(), "", "Pick a moment with the character in it first."},
  };
  for (const auto& c : cases) {
    Gemini gemini;
    ScopedEnv url("VARNELLE_GEMINI_STT_URL", gemini.server.url());
    Studio studio(c.limit, c.key);
    if (!c.plan.empty()) {
      EXPECT_EQ(studio.plan(gemini, {{"video", film().string()}, {"atMs", c.at}, {"title", "F"}, {"subs", nullptr},
                                     {"confirmedUsd", c.confirmed}}),
                "error: " + c.plan)
          << c.name;
    }
    EXPECT_EQ(studio.error("combine_art", {{"video", film().string()}, {"atMs", c.at}, {"kind", "thumbnail"},
                                           {"confirmedUsd", c.confirmed}}),
              c.art)
        << c.name;
    EXPECT_TRUE(gemini.server.requests().empty()) << c.name;
  }
}

TEST(KeyArtCommands, PlanShowsTheFirstTwelveMoments) {
  Gemini gemini;
  Studio studio;
  const json::Value args = {{"video", film().string()}, {"atMs", moments(20)}, {"title", "F"}, {"subs", nullptr},
                            {"confirmedUsd", nullptr}};
  // 12 and 1 are kept, the repeated 1 and 13 (past the twelve shown) are not.
  EXPECT_EQ(studio.plan(gemini, args), R"({"frames":[11,0],"headline":["ក"]})");
  EXPECT_EQ(gemini.stills_sent(), 12u);
  EXPECT_NE(gemini.question().find("for the story:\n\n\n1. Choose"), std::string::npos);

  // With no moment the question is about 0 pictures, which no answer can name.
  Gemini none;
  const std::string empty = studio.plan(none, {{"video", film().string()}, {"atMs", json::Value::array()},
                                               {"title", "F"}, {"subs", nullptr}, {"confirmedUsd", nullptr}});
  EXPECT_EQ(empty.rfind("error: Gemini found no clear face", 0), 0u) << empty;
  EXPECT_EQ(none.stills_sent(), 0u);
}

TEST(KeyArtCommands, PlanReadsTheFirstFortyCues) {
  const fs::path dir = testing::temp_dir("subs");
  std::string srt;
  for (int n = 1; n <= 100; ++n)
    srt += std::to_string(n) + "\n00:00:01,000 --> 00:00:02,000\n[S1] Line " + std::to_string(n) + "\n\n";
  write_text(dir / "film.en.srt", srt);
  fs::create_directories(dir / "folder.srt");

  struct Case { const char* name; json::Value subs; std::string dialogue; };
  const Case cases[] = {
      {"100 cues give cues 1 to 40", (dir / "film.en.srt").string(), ""},
      {"a folder cannot be read", (dir / "folder.srt").string(), "for the story:\n\n\n1. Choose"},
      {"a missing file", (dir / "gone.srt").string(), "for the story:\n\n\n1. Choose"},
  };
  for (const auto& c : cases) {
    Gemini gemini;
    Studio studio;
    // A title of its own: the same question is answered by the frame choice kept for it.
    studio.plan(gemini, {{"video", film().string()}, {"atMs", moments(1)}, {"title", c.name}, {"subs", c.subs},
                         {"confirmedUsd", nullptr}});
    const std::string question = gemini.question();
    if (c.dialogue.empty()) {
      EXPECT_NE(question.find("for the story:\nLine 1\nLine 2\n"), std::string::npos) << c.name;
      EXPECT_NE(question.find("\nLine 40\n\n1. Choose"), std::string::npos) << c.name;
      EXPECT_EQ(question.find("Line 41"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(question.find(c.dialogue), std::string::npos) << c.name;
    }
  }
}

TEST(KeyArtCommands, DrawsFromTheFirstThreeMoments) {
  Gemini gemini;
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", gemini.server.url());
  Studio studio;
  const Answer a = studio.call("combine_art", {{"video", film().string()}, {"atMs", moments(5)}, {"kind", "banner"},
                                               {"confirmedUsd", nullptr}});
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_TRUE(a.bytes);
  EXPECT_EQ(std::string(a.bytes->begin(), a.bytes->end()), "\xFF\xD8" "art");
  EXPECT_EQ(gemini.stills_sent(), 3u);
  const auto seen = gemini.server.requests();
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "qzmv");
  EXPECT_EQ(json::parse(seen[0].body)["response_format"]["image_size"], "2K");
}

TEST(KeyArtCommands, ADrawingOnceAskedForIsStoppedOnlyByTheAppClosing) {
  // The drawing is asked for (the billed step); then the screen closes or the app does.
  struct Case { const char* name; bool stop_before, stop_once_asked, quit_once_asked; bool drawn; int asked, polled; };
  const Case cases[] = {
      {"the screen closed before the drawing was asked for", true, false, false, false, 0, 0},
      {"the screen closed once it was asked for", false, true, false, true, 1, 1},
      {"the app closed once it was asked for", false, false, true, false, 1, 0},
  };
  for (const auto& c : cases) {
    Gemini gemini;
    std::stop_source stop, quit;
    gemini.on_drawing = [&] {
      if (c.stop_once_asked) stop.request_stop();
      if (c.quit_once_asked) quit.request_stop();
    };
    ScopedEnv url("VARNELLE_GEMINI_STT_URL", gemini.server.url());
    Studio studio;
    if (c.stop_before) stop.request_stop();
    // The wait between polls ends at once, on a stop as the real one does.
    const engines::Sleeper sleep = [](std::chrono::milliseconds, std::stop_token s) {
      if (s.stop_requested()) throw Error::paused();
    };
    // A moment of its own: a drawing made for the same stills is given back.
    key_art::DrawRequest request{film(), {static_cast<std::uint64_t>(100 * (&c - cases))}, gemini_art::Kind::Thumbnail,
                                 0.08};
    try {
      const std::string jpeg = key_art::draw(studio.app, request, sleep, stop.get_token(), quit.get_token());
      EXPECT_TRUE(c.drawn) << c.name;
      EXPECT_EQ(jpeg, "\xFF\xD8" "art") << c.name;
    } catch (const Error& e) {
      EXPECT_FALSE(c.drawn) << c.name << ": " << e.text();
      EXPECT_TRUE(e.is_paused()) << c.name << ": " << e.text();
    }
    EXPECT_EQ(gemini.asked, c.asked) << c.name;
    EXPECT_EQ(gemini.polled, c.polled) << c.name;
  }
}

// Every drawing below is of the film's first three moments.
json::Value art_args(const char* kind) {
  return {{"video", film().string()}, {"atMs", moments(3)}, {"kind", kind}, {"confirmedUsd", nullptr}};
}

json::Value cover_args(const fs::path& dir, json::Value drawn) {
  return {{"dir", dir.string()}, {"name", "film.thumbnail.jpg"}, {"jpeg", json::Value::array({0xFF, 0xD8, 0x00})},
          {"drawn", std::move(drawn)}};
}

TEST(KeyArtCommands, ADrawingIsGivenBackUntilACoverMadeFromItIsSaved) {
  Gemini gemini;
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", gemini.server.url());
  Studio studio;
  const fs::path dir = testing::temp_dir("covers");
  const auto draw = [&](const char* kind) {
    const Answer a = studio.call("combine_art", art_args(kind));
    EXPECT_TRUE(a.ok && a.bytes) << a.json;
    return a.ok && a.bytes ? std::string(a.bytes->begin(), a.bytes->end()) : "";
  };
  const json::Value drawn = {{"video", film().string()}, {"atMs", moments(3)}, {"kind", "thumbnail"}};

  EXPECT_EQ(draw("thumbnail"), "\xFF\xD8" "art");
  EXPECT_EQ(draw("thumbnail"), "\xFF\xD8" "art") << "lost before it was saved: given back";
  EXPECT_EQ(gemini.begun, 1);
  draw("banner");
  EXPECT_EQ(gemini.begun, 2) << "another request";

  studio.ok("combine_save_cover", cover_args(dir, nullptr));
  draw("thumbnail");
  EXPECT_EQ(gemini.begun, 2) << "a cover saved from no drawing spends none";
  studio.ok("combine_save_cover", cover_args(dir, drawn));
  gemini.picture = base64::encode("\xFF\xD8" "new");
  EXPECT_EQ(draw("thumbnail"), "\xFF\xD8" "new") << "saved, so spent: drawn anew";
  EXPECT_EQ(gemini.begun, 3);
  EXPECT_EQ(draw("banner"), "\xFF\xD8" "art") << "the banner is not spent by the thumbnail's save";
  EXPECT_EQ(gemini.begun, 3);

  // A disk that takes the call's note but refuses the drawing: it is held,
  // the user is told, and asking again gives it back.
  const fs::path shelf = studio.shell.config_dir() / "paid" / "pictures";
  fs::remove_all(shelf);  // nothing kept from before
  gemini.picture = base64::encode("\xFF\xD8" "held");
  gemini.on_begin = [&] { testing::refuse_noted_answers(shelf); };
  const Answer refused = studio.call("combine_art", art_args("thumbnail"));
  gemini.on_begin = nullptr;
  ASSERT_FALSE(refused.ok);
  const std::string told = json::parse(refused.json).get<std::string>();
  EXPECT_TRUE(told.starts_with("The key-art thumbnail could not be saved (") &&
              told.ends_with("). It is held until it can be saved, so asking again pays nothing: free some space and "
                             "ask again before quitting the studio."))
      << told;
  EXPECT_EQ(draw("thumbnail"), "\xFF\xD8" "held") << "held in memory";
  EXPECT_EQ(gemini.begun, 4);
  testing::make_room(shelf);
}

TEST(KeyArtCommands, ADrawingTheAppClosedOnIsWaitedForAgainWithoutANewOne) {
  struct Case { const char* name; bool forgotten; int begun; };
  const Case cases[] = {
      {"Gemini still has it", false, 1},
      {"Gemini no longer has it", true, 2},
  };
  for (const auto& c : cases) {
    Gemini gemini;
    gemini.on_drawing = [] {};  // still under way when asked for
    ScopedEnv url("VARNELLE_GEMINI_STT_URL", gemini.server.url());
    Studio studio;
    const key_art::DrawRequest request{film(), {static_cast<std::uint64_t>(500 + 100 * (&c - cases))},
                                       gemini_art::Kind::Thumbnail, 0.08};
    // The app closes while the studio waits to look at the drawing again.
    std::stop_source quit;
    const engines::Sleeper closing = [&](std::chrono::milliseconds, std::stop_token) {
      quit.request_stop();
      throw Error::paused();
    };
    const std::string error = testing::error_text([&] { key_art::draw(studio.app, request, closing, {}, quit.get_token()); });
    EXPECT_EQ(error, "paused") << c.name;

    // The studio starts again; the same drawing is asked for.
    gemini.forgot = c.forgotten;
    const std::string jpeg = key_art::draw(studio.app, request, [](std::chrono::milliseconds, std::stop_token) {});
    EXPECT_EQ(jpeg, "\xFF\xD8" "art") << c.name;
    EXPECT_EQ(gemini.begun, c.begun) << c.name;
  }
}

// The studio's close names a drawing begun on a full disk, and writes it
// once there is room, so the next studio waits on the same interaction.
TEST(KeyArtCommands, ADrawingBegunOnAFullDiskIsNamedAtTheCloseAndWrittenOnceThereIsRoom) {
  Gemini gemini;
  gemini.on_drawing = [] {};  // still under way when asked for
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", gemini.server.url());
  Studio studio;
  const fs::path paid = studio.shell.config_dir() / "paid";
  gemini.on_drawing = [&] { testing::refuse_noted_answers(paid / "pictures"); };  // the disk fills as it begins
  const key_art::DrawRequest request{film(), {700}, gemini_art::Kind::Thumbnail, 0.08};
  // The app closes while the studio waits to look at the drawing again.
  std::stop_source quit;
  const engines::Sleeper closing = [&](std::chrono::milliseconds, std::stop_token) {
    quit.request_stop();
    throw Error::paused();
  };
  EXPECT_EQ(testing::error_text([&] { key_art::draw(studio.app, request, closing, {}, quit.get_token()); }), "paused");

  const std::vector<std::string> begun{"the key-art thumbnail Gemini has begun drawing"};
  EXPECT_EQ(closing::words_of(closing::write_held()), begun) << "named while the disk refuses it";
  testing::make_room(paid / "pictures");
  EXPECT_EQ(closing::words_of(closing::write_held()), std::vector<std::string>{});
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(paid / "pictures"))
    if (!entry.path().filename().string().ends_with(".asked")) kept.push_back(entry.path().filename().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with("-begun.json")) << kept[0] << ": on disk, for the next studio";

  EXPECT_EQ(key_art::draw(studio.app, request, [](std::chrono::milliseconds, std::stop_token) {}), "\xFF\xD8" "art");
  EXPECT_EQ(gemini.begun, 1) << "waited on the interaction begun before";
}

// A drawing held in memory on a full disk, then the studio ends (a crash, a
// power cut): the folders stand as the end left them, and what the studio
// held goes with it. The next studio's press tells the drawing lost before it
// bills anything, as the words say; Try again draws once more.
TEST(KeyArtCommands, ADrawingHeldOnAFullDiskIsToldLostAfterACrashBeforeItIsBilledAgain) {
  struct Case { const char* name; const char* kind; bool while_drawing; bool room_at_start; std::string what; };
  const Case cases[] = {
      {"killed after the button's words", "thumbnail", false, true, "the key-art thumbnail"},
      {"killed after the button's words, the disk still full at the start", "banner", false, false,
       "the key-art banner"},
      {"killed while Gemini drew", "thumbnail", true, true, "the key-art thumbnail"},
  };
  for (const auto& c : cases) {
    Gemini gemini;
    ScopedEnv url("VARNELLE_GEMINI_STT_URL", gemini.server.url());
    const fs::path ended = testing::temp_dir("ended");  // the folders as the end leaves them
    fs::path shelf;
    {
      Studio studio;
      shelf = studio.shell.config_dir() / "paid" / "pictures";
      const auto end_here = [&] {
        fs::remove_all(ended);
        fs::copy(shelf, ended, fs::copy_options::recursive);
      };
      if (!c.while_drawing) {
        gemini.on_begin = [&] { testing::refuse_noted_answers(shelf); };  // the disk fills as the answer comes
        const std::string told = studio.error("combine_art", art_args(c.kind));
        EXPECT_TRUE(told.starts_with(paid::sentence_start(c.what) + " could not be saved (") &&
                    told.find("It is held until it can be saved, so asking again pays nothing") != std::string::npos)
            << c.name << ": " << told;
        end_here();
      } else {
        gemini.on_drawing = [&] { testing::refuse_noted_answers(shelf); };  // still drawing when asked for
        std::stop_source quit;
        const engines::Sleeper dies = [&](std::chrono::milliseconds, std::stop_token) {
          end_here();
          quit.request_stop();
          throw Error::paused();
        };
        const key_art::DrawRequest request{film(), {0, 100, 200},
                                           std::string(c.kind) == "banner" ? gemini_art::Kind::Banner
                                                                          : gemini_art::Kind::Thumbnail,
                                           0.08};
        testing::error_text([&] { key_art::draw(studio.app, request, dies, {}, quit.get_token()); });
      }
    }
    gemini.on_begin = nullptr;
    gemini.on_drawing = nullptr;
    ASSERT_EQ(gemini.begun, 1) << c.name;

    // A new studio holds nothing in memory, and finds the folders as the end left them.
    Studio studio;
    fs::create_directories(shelf.parent_path());
    fs::copy(ended, shelf, fs::copy_options::recursive);
    if (c.room_at_start) testing::make_room(shelf);
    EXPECT_EQ(studio.error("combine_art", art_args(c.kind)), paid::lost_words(c.what, "its answer was never saved"))
        << c.name;
    EXPECT_EQ(gemini.begun, 1) << c.name << ": told before anything is billed again";

    testing::make_room(shelf);
    const Answer again = studio.call("combine_art", art_args(c.kind));
    EXPECT_TRUE(again.ok && again.bytes) << c.name << ": " << again.json;
    EXPECT_EQ(gemini.begun, 2) << c.name << ": Try again bills once more, as the words said";
  }
}

// The frame choice, once asked, goes on when the screen that asked closes,
// as the drawing does: the next ask gets its answer free.
TEST(KeyArtCommands, AFrameChoiceOnceAskedGoesOnWhenItsScreenCloses) {
  struct Case { const char* name; bool stop_before, stop_once_asked; bool chosen; };
  const Case cases[] = {
      {"the screen closed before the question was asked", true, false, false},
      {"the screen closed once it was asked", false, true, true},
  };
  for (const auto& c : cases) {
    Gemini gemini;
    std::stop_source stop;
    gemini.on_question = [&] {
      if (!c.stop_once_asked) return;
      stop.request_stop();
      // Answered well after the stop: a wait it ended would give up the answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    Studio studio;
    if (c.stop_before) stop.request_stop();
    // A title of its own: the same question is given back.
    const key_art::PlanRequest request{film(), moments(2), c.name, std::nullopt, 0.08};
    const std::string first = testing::error_text(
        [&] { key_art::plan(studio.app, request, gemini.content_base(), stop.get_token()); });
    EXPECT_EQ(first, c.chosen ? "no error" : "paused") << c.name;
    EXPECT_EQ(gemini.server.requests().size(), c.chosen ? 1u : 0u) << c.name;

    const gemini_art::Plan again = key_art::plan(studio.app, request, gemini.content_base());
    EXPECT_EQ(again.frames, (std::vector<std::uint32_t>{0})) << c.name;
    EXPECT_EQ(gemini.server.requests().size(), 1u) << c.name << ": the next ask pays nothing more";
  }
}

TEST(KeyArtCommands, AFrameChoiceAnswersItsQuestionForGood) {
  Gemini gemini;
  Studio studio;
  const auto ask = [&](const char* title) {
    return studio.plan(gemini, {{"video", film().string()}, {"atMs", moments(2)}, {"title", title}, {"subs", nullptr},
                                {"confirmedUsd", nullptr}});
  };
  const std::string planned = ask("F");
  EXPECT_EQ(ask("F"), planned);
  EXPECT_EQ(gemini.server.requests().size(), 1u) << "the same question is not paid for twice";
  ask("G");
  EXPECT_EQ(gemini.server.requests().size(), 2u) << "another title, another question";

  // An answer that names no face is worth nothing: the next press asks again.
  gemini.answer = R"({"frames":[],"line1":"","line2":""})";
  EXPECT_EQ(ask("H").rfind("error: Gemini found no clear face", 0), 0u);
  gemini.answer = R"({"frames":[1],"line1":"","line2":""})";
  EXPECT_EQ(ask("H"), R"({"frames":[0],"headline":[]})");
  EXPECT_EQ(gemini.server.requests().size(), 4u);
}

TEST(KeyArtCommands, QuotesOnePicture) {
  Studio studio;
  const json::Value quote = studio.ok("combine_art_quote", json::Value::object());
  EXPECT_DOUBLE_EQ(quote["usd"].get<double>(), 0.08);
  EXPECT_EQ(quote["rate"]["engine"], "gemini_art");
}

}  // namespace
}  // namespace varnelle::commands::key_art_test
