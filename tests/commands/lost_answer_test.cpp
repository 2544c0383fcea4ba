// The page's paid presses that are no job (a poster, key art's frame choice
// and drawing, Gemini's guess of the speakers' sex), their answer lost after
// the service did the work: the press says at once that it was paid for and
// is lost, and only the next press asks again, billed again. A studio that
// ended during the call tells the loss at the next press before asking.
// Real ffmpeg for the pictures and the sound; the services are stand-ins on
// 127.0.0.1 that count what they billed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/key_art.hpp"
#include "commands/poster.hpp"
#include "core/engines/billed.hpp"
#include "core/engines/gemini.hpp"
#include "core/paid.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/gemini_art_service.hpp"
#include "fakes/gemini_stt_service.hpp"
#include "fakes/image_edit_service.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"
#include "support/two_voices.hpp"

namespace varnelle::commands::lost_answer_test {
namespace {
namespace fs = std::filesystem;
using testing::Fate;

// The sources, made once: an artwork, a film, and a film folder whose two
// speakers the sex guess listens to.
struct Sources {
  fs::path art = testing::temp_dir("sources") / "art.png";
  fs::path video = art.parent_path() / "film.mp4";
  fs::path heard = testing::temp_dir("heard");

  Sources() {
    EXPECT_TRUE(testing::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", art.string()}));
    EXPECT_TRUE(testing::make_video(video, 2));
    EXPECT_TRUE(testing::make_two_voices(heard));
  }
};

const Sources& sources() {
  static const Sources* made = new Sources;
  return *made;
}

// A film folder of its own (so a shelf of paid answers of its own) holding
// `files` of the folder `from`, over a bare film record.
fs::path film_folder(const fs::path& from, const std::vector<std::string>& files) {
  const fs::path dir = testing::temp_dir("film");
  testing::write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  for (const std::string& name : files)
    fs::copy_file(from / name, dir / name, fs::copy_options::overwrite_existing);
  return dir;
}

// The paid presses, each with the words its loss is told in.
enum class Kind { Poster, FrameChoice, Drawing, SexGuess };
struct Press {
  Kind kind;
  const char* id;
  const char* name;
  const char* what;
};
void PrintTo(const Press& p, std::ostream* out) { *out << p.name; }
const Press kPresses[] = {
    {Kind::Poster, "Poster", "Make poster", "the poster drawn from art.png"},
    {Kind::FrameChoice, "FrameChoice", "Design with Gemini, its frame choice", "the key-art frame choice"},
    {Kind::Drawing, "Drawing", "Design with Gemini, its drawing", "the key-art thumbnail"},
    {Kind::SexGuess, "SexGuess", "Ask Gemini who is male or female", "Gemini's guess of the speakers' sex"},
};

// One press's film and studio, and the stand-in service that bills it. The
// studio can end and start again on the same folders.
class Desk {
 public:
  explicit Desk(Kind kind) : kind_(kind) {
    switch (kind) {
      case Kind::Poster:
        film_ = film_folder(sources().art.parent_path(), {"art.png"});
        image_.emplace();
        shelf_ = film_ / ".work" / "paid" / "pictures";
        break;
      case Kind::FrameChoice:
      case Kind::Drawing:
        film_ = film_folder(sources().video.parent_path(), {"film.mp4"});
        art_.emplace();
        stt_url_.emplace("VARNELLE_GEMINI_STT_URL", art_->server.url());
        shelf_ = film_ / ".work" / "paid" / "pictures";
        break;
      case Kind::SexGuess:
        film_ = film_folder(sources().heard, {"film.json", "film.km.srt", "film.wav"});
        listener_.emplace();
        listener_->content = R"({"speakers":[{"tag":"S1","gender":"male"},{"tag":"S2","gender":"female"}]})";
        gemini::set_base_for_tests(listener_->server.url("/v1beta"));
        shelf_ = film_ / ".work" / "sex";
        break;
    }
    start();
  }
  ~Desk() {
    if (listener_) gemini::set_base_for_tests(std::nullopt);
  }

  // The press as the page makes it, confirmed.
  Answer press() {
    switch (kind_) {
      case Kind::Poster:
        return studio_->call("poster_draw", {{"image", (film_ / "art.png").string()}, {"kind", "poster"},
                                             {"quality", "medium"}, {"title", "Film"}, {"confirmedUsd", 0.1}});
      case Kind::FrameChoice:
        return studio_->call("combine_art_plan", {{"video", (film_ / "film.mp4").string()}, {"atMs", {0, 500}},
                                                  {"title", "Film"}, {"subs", nullptr}, {"confirmedUsd", 0.1}});
      case Kind::Drawing:
        return studio_->call("combine_art", {{"video", (film_ / "film.mp4").string()}, {"atMs", {0, 500, 1000}},
                                             {"kind", "thumbnail"}, {"confirmedUsd", 0.1}});
      case Kind::SexGuess:
        return studio_->call("voice_guess_sex", {{"dir", film_.string()}, {"with", "gemini"}, {"confirmedUsd", 0.01}});
    }
    return {};
  }
  // The requests the service billed: carried out, whether their answer came or not.
  int billed() const {
    switch (kind_) {
      case Kind::Poster: return image_->drawn;
      case Kind::FrameChoice: return art_->questions;
      case Kind::Drawing: return art_->begun;
      case Kind::SexGuess: return listener_->contents;
    }
    return 0;
  }
  // The next billed request is carried out, and its answer then lost as `fate`.
  void lose(Fate fate) {
    if (kind_ == Kind::Poster) image_->lose(fate);
    if (kind_ == Kind::FrameChoice) art_->lose(fakes::GeminiArtService::kQuestions, fate);
    if (kind_ == Kind::Drawing) art_->lose(fakes::GeminiArtService::kDrawings, fate);
    if (kind_ == Kind::SexGuess) listener_->lose_content(fate);
  }
  // Runs `work` in the service while it works on each billed request.
  void while_working(std::function<void()> work) {
    if (image_) image_->on_edit = work;
    if (art_) art_->on_question = art_->on_begin = work;
    if (listener_) listener_->on_content = work;
  }
  // The notes of paid answers asked for and neither kept nor told.
  std::vector<paid::Shelf::Lost> untold() const { return paid::Shelf(shelf_).lost(); }
  const fs::path& shelf() const { return shelf_; }

  // The studio ends and starts again on the same folders.
  void restart() {
    studio_.reset();
    start();
  }

 private:
  void start() {
    studio_ = std::make_unique<testing::Studio>(testing::Studio::AsSaved{});
    studio_->keys.set(keys::KeyId::OpenAi, "sk-test");
    studio_->keys.set(keys::KeyId::Gemini, "g-key");
    // The table aims these at the public services; here at the stand-ins.
    if (image_)
      studio_->dispatcher.add("poster_draw", Runs::Async, [base = image_->base()](App& app, const Args& args) {
        return poster_draw(app, args, base);
      });
    if (art_)
      studio_->dispatcher.add("combine_art_plan", Runs::Async,
                              [base = art_->content_base()](App& app, const Args& args) {
                                return combine_art_plan(app, args, base);
                              });
  }

  Kind kind_;
  fs::path film_;
  fs::path shelf_;
  std::optional<fakes::ImageEditService> image_;
  std::optional<fakes::GeminiArtService> art_;
  std::optional<fakes::GeminiSttService> listener_;
  std::optional<fakes::ScopedEnv> stt_url_;
  std::unique_ptr<testing::Studio> studio_;
};

std::string error_of(const Answer& a) { return a.ok ? "(answered)" : json::parse(a.json).get<std::string>(); }

// A stalled answer is given up on after 300 ms, not the minutes a real call waits.
struct ShortStall {
  ShortStall() { engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(300)}); }
  ~ShortStall() { engines::set_billed_limits_for_tests(std::nullopt); }
};

// The service does the billed work, and its answer then fails as a network
// fails: a gateway's 502 or 504 page in its place, the connection closed
// before a byte, the answer cut midway, a stall. The press answers at once
// that the answer was paid for and is lost, and that asking again bills
// again; told, its note goes. Try again asks once more, billed once more,
// and its answer is kept: a third press pays nothing. One test a press.
class LostAnswerOf : public ::testing::TestWithParam<Press> {};

TEST_P(LostAnswerOf, APressWhoseAnswerIsLostSaysSoAtOnceAndOnlyTryAgainAsksAgain) {
  const Press& p = GetParam();
  const ShortStall stall;
  const std::map<Fate, std::string> why = {
      {Fate::BadGateway, "its answer never came: 502 Bad Gateway came in its place"},
      {Fate::GatewayTimeout, "its answer never came: 504 Gateway Timeout came in its place"},
      {Fate::Closed, "its answer never came ("},
      {Fate::Cut, "its answer was cut off on the way ("},
      {Fate::Stall, "its answer never came ("},
  };
  for (const Fate fate : testing::kFates) {
    const std::string name = std::string(p.name) + ", " + testing::fate_name(fate);
    Desk desk(p.kind);
    desk.lose(fate);
    const std::string told = error_of(desk.press());
    EXPECT_TRUE(told.starts_with(paid::sentence_start(p.what) + " was paid for, but " + why.at(fate)) &&
                told.ends_with(", so it is lost. Try again to ask for it again; it is billed again."))
        << name << ": " << told;
    EXPECT_EQ(desk.billed(), 1) << name;
    EXPECT_TRUE(desk.untold().empty()) << name << ": told, so its note goes";

    const Answer again = desk.press();  // Try again
    EXPECT_TRUE(again.ok) << name << ": " << again.json;
    EXPECT_EQ(desk.billed(), 2) << name;
    EXPECT_TRUE(desk.press().ok) << name;
    EXPECT_EQ(desk.billed(), 2) << name << ": the answer Try again paid for is kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Presses, LostAnswerOf, ::testing::ValuesIn(kPresses),
                         [](const ::testing::TestParamInfo<Press>& info) { return std::string(info.param.id); });

// The studio ends while the service works on the press (a kill, or a crash):
// the folders stand as the end left them, the call's note written and no
// answer kept. The next studio's press tells that loss and asks nothing; the
// press after it asks once more.
TEST(LostAnswer, APressAfterAStudioEndedDuringItsCallTellsTheLossBeforeAskingAgain) {
  for (const Press& p : kPresses) {
    Desk desk(p.kind);
    const fs::path ended = testing::temp_dir("ended");
    desk.while_working([&] { fs::copy(desk.shelf(), ended, fs::copy_options::recursive); });
    ASSERT_TRUE(desk.press().ok) << p.name;
    desk.while_working([] {});
    ASSERT_EQ(desk.billed(), 1) << p.name;
    fs::remove_all(desk.shelf());
    fs::copy(ended, desk.shelf(), fs::copy_options::recursive);
    ASSERT_EQ(desk.untold().size(), 1u) << p.name << ": the end left the call's note";

    desk.restart();
    EXPECT_EQ(error_of(desk.press()), paid::lost_words(p.what, "its answer was never saved")) << p.name;
    EXPECT_EQ(desk.billed(), 1) << p.name << ": nothing asked before the loss is told";
    EXPECT_TRUE(desk.untold().empty()) << p.name;

    EXPECT_TRUE(desk.press().ok) << p.name;  // Try again
    EXPECT_EQ(desk.billed(), 2) << p.name;
  }
}

}  // namespace
}  // namespace varnelle::commands::lost_answer_test
