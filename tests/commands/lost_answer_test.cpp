// The page's paid presses that are no job (a poster, key art's frame choice
// and drawing, Gemini's guess of the speakers' sex), their answer lost after
// the service did the work: the press says at once that it was paid for and
// is lost, and only the next press asks again, billed again. A studio that
// ended during the call tells the loss at the next press before asking.
// Real ffmpeg for the pictures and the sound; the services are stand-ins on
// 127.0.0.1 that count what they billed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engines/billed.hpp"
#include "core/paid.hpp"
#include "support/paid_presses.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::lost_answer_test {
namespace {
namespace fs = std::filesystem;
using testing::Fate;
using testing::Press;

// A film folder holding what every press reads, made once.
const fs::path& sources() {
  static const fs::path* made = [] {
    auto* dir = new fs::path(testing::temp_dir("sources"));
    EXPECT_TRUE(testing::make_press_film(*dir));
    return dir;
  }();
  return *made;
}

// A press's film folder (so a shelf of paid answers of its own), its studio,
// and the stand-ins that bill it. The studio can end and start again on the
// same folders.
class Desk {
 public:
  explicit Desk(Press press) : press_(press) {
    fs::copy(sources(), film_, fs::copy_options::recursive);
    start();
  }

  // The press as the page makes it, confirmed.
  Answer press() {
    services_.before(press_);
    return studio_->call(testing::command_of(press_), testing::args_of(press_, film_));
  }
  // The requests the service billed: carried out, whether their answer came or not.
  int billed() const { return services_.billed(press_); }
  // The next billed request is carried out, and its answer then lost as `fate`.
  void lose(Fate fate) { services_.lose(press_, fate); }
  // Runs `work` in the service while it works on each billed request.
  void while_working(std::function<void()> work) { services_.while_working(work); }
  // The notes of paid answers asked for and neither kept nor told.
  std::vector<paid::Shelf::Lost> untold() const { return paid::Shelf(shelf()).lost(); }
  fs::path shelf() const { return testing::shelf_of(press_, film_); }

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
    services_.aim(studio_->dispatcher);
  }

  Press press_;
  fs::path film_ = testing::temp_dir("film");
  testing::PressServices services_;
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
  const Press p = GetParam();
  const std::string what = testing::what_of(p);
  const ShortStall stall;
  const std::map<Fate, std::string> why = {
      {Fate::BadGateway, "its answer never came: 502 Bad Gateway came in its place"},
      {Fate::GatewayTimeout, "its answer never came: 504 Gateway Timeout came in its place"},
      {Fate::Closed, "its answer never came ("},
      {Fate::Cut, "its answer was cut off on the way ("},
      {Fate::Stall, "its answer never came ("},
  };
  for (const Fate fate : testing::kFates) {
    const std::string name = std::string(testing::name_of(p)) + ", " + testing::fate_name(fate);
    Desk desk(p);
    desk.lose(fate);
    const std::string told = error_of(desk.press());
    EXPECT_TRUE(told.starts_with(paid::sentence_start(what) + " was paid for, but " + why.at(fate)) &&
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

std::string test_name(const ::testing::TestParamInfo<Press>& info) {
  static const char* const kNames[] = {"Poster", "FrameChoice", "Drawing", "SexGuess"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Presses, LostAnswerOf, ::testing::ValuesIn(testing::kPresses), test_name);

// The studio ends while the service works on the press (a kill, or a crash):
// the folders stand as the end left them, the call's note written and no
// answer kept. The next studio's press tells that loss and asks nothing; the
// press after it asks once more.
TEST(LostAnswer, APressAfterAStudioEndedDuringItsCallTellsTheLossBeforeAskingAgain) {
  for (const Press p : testing::kPresses) {
    const char* name = testing::name_of(p);
    Desk desk(p);
    const fs::path ended = testing::temp_dir("ended");
    desk.while_working([&] { fs::copy(desk.shelf(), ended, fs::copy_options::recursive); });
    ASSERT_TRUE(desk.press().ok) << name;
    desk.while_working({});
    ASSERT_EQ(desk.billed(), 1) << name;
    fs::remove_all(desk.shelf());
    fs::copy(ended, desk.shelf(), fs::copy_options::recursive);
    ASSERT_EQ(desk.untold().size(), 1u) << name << ": the end left the call's note";

    desk.restart();
    EXPECT_EQ(error_of(desk.press()), paid::lost_words(testing::what_of(p), "its answer was never saved")) << name;
    EXPECT_EQ(desk.billed(), 1) << name << ": nothing asked before the loss is told";
    EXPECT_TRUE(desk.untold().empty()) << name;

    EXPECT_TRUE(desk.press().ok) << name;  // Try again
    EXPECT_EQ(desk.billed(), 2) << name;
  }
}

}  // namespace
}  // namespace varnelle::commands::lost_answer_test
