// Seeded random sequences of the page's paid presses that are no job: Make
// poster, key art's frame choice and drawing (Design with Gemini), and Ask
// Gemini who is male or female, each for one of a few requests (another
// title, other moments, other lines), against stand-ins that count what they
// bill. A press is answered, or the service does the work and loses the
// answer as a network does, or the disk refuses the answer as it lands, or
// the studio ends while the service works; the user changes a request and
// back, and quits. After every step: a press bills only when no answer of its
// request is kept, held or lost untold; a lost answer is told by the press
// that lost it, or by the first press after a studio that ended during the
// call; a press whose answer the disk refused says it is held, and the next
// press gives it back unbilled; and a note of a paid call stands exactly
// while its loss is untold. At the end each request is pressed once more,
// and every request the services billed was either answered or told lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "core/closing.hpp"
#include "core/engines/billed.hpp"
#include "core/paid.hpp"
#include "sequences/life.hpp"
#include "sequences/search.hpp"
#include "support/paid_presses.hpp"
#include "support/refused_answers.hpp"
#include "support/temp_home.hpp"

namespace varnelle::sequences::presses_test {
namespace {
namespace fs = std::filesystem;
using testing::Fate;
using testing::kPresses;
using testing::Press;

// How many requests of each press a sequence picks among.
constexpr int kRequests = 3;

// What every seed of a shard shares: the stand-ins, and a film folder with
// what every press reads.
struct Shared {
  testing::PressServices services;
  fs::path film = testing::temp_dir("sources");

  Shared() {
    // A stalled answer is given up on after 300 ms, not the minutes a real call waits.
    engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(300)});
    EXPECT_TRUE(testing::make_press_film(film));
  }
};

Shared& shared() {
  static Shared* one = new Shared;  // for the whole test process: its servers outlive every seed
  return *one;
}

// What the model knows of one request's answer.
enum class State {
  None,     // not asked, or told lost: the next press asks
  Kept,     // on the shelf: the next press gives it back unbilled
  Held,     // the disk refused it, and the press said it is held: the next press gives it back unbilled
  Untold,   // billed and lost with the studio that ended during the call: the next press tells it
};

// What every request billed came to.
struct Count {
  int billed = 0;  // as the model follows it, press by press
  int given = 0;   // answers the user had from a press
  int told = 0;    // losses a press told
};

// How a step's press ends, as the step arranges it.
enum class Ends { Answered, Lost, FullDisk, StudioEnds };

class Sequence {
 public:
  Sequence(Rng& rng, Trace& trace)
      : rng_(rng), trace_(trace), s_(shared()), library_(testing::temp_dir("library")), film_(library_ / "Film"),
        life_(library_, Settings::defaults()) {
    fs::create_directories(film_);
    fs::copy(s_.film, film_, fs::copy_options::recursive);
    open();
  }

  void play() {
    const std::size_t steps = 3 + rng_.below(6);
    for (std::size_t i = 0; i < steps; ++i) step();
    // The user presses each request once more, and Try again where that
    // press told a loss: every answer billed comes to the user, or its loss
    // is told.
    for (const auto& [key, answer] : answers_) {
      use(key.first, key.second);
      trace_.step("Press " + words(key.first, key.second) + " again");
      const bool told = answer == State::Untold;
      press(key.first, Ends::Answered);
      if (!told) continue;
      trace_.step("Try again");
      press(key.first, Ends::Answered);
    }
    for (const Press kind : kPresses) {
      const Count c = counts_[kind];
      check(c.billed == c.given + c.told, "a billed answer is neither given to the user nor told lost",
            std::string(testing::name_of(kind)) + ": billed " + std::to_string(c.billed) + ", given " + std::to_string(c.given) +
                ", told lost " + std::to_string(c.told));
    }
  }

 private:
  // ---- the steps ---------------------------------------------------------

  void step() {
    const Press kind = kPresses[rng_.below(std::size(kPresses))];
    switch (rng_.weighted({4, 3, 2, 2, 2, 1})) {
      case 0:
        trace_.step("Press " + words(kind, using_[kind]));
        press(kind, Ends::Answered);
        break;
      case 1: {
        const Fate fate = testing::kFates[rng_.below(std::size(testing::kFates))];
        trace_.step("Press " + words(kind, using_[kind]) + ", its answer lost after the work (" +
                    testing::fate_name(fate) + ")");
        fate_ = fate;
        press(kind, Ends::Lost);
        break;
      }
      case 2:
        trace_.step("Press " + words(kind, using_[kind]) + ", the disk refusing its answer as it lands");
        press(kind, Ends::FullDisk);
        break;
      case 3:
        trace_.step("Press " + words(kind, using_[kind]) + ", the studio ending while the service works on it");
        press(kind, Ends::StudioEnds);
        break;
      case 4: {
        const int other = (using_[kind] + 1 + static_cast<int>(rng_.below(kRequests - 1))) % kRequests;
        trace_.step("Change the request of " + std::string(testing::name_of(kind)) + " to " + words(kind, other));
        use(kind, other);
        break;
      }
      default:
        trace_.step("Quit the studio and start it again");
        restart();
    }
    check_notes();
  }

  // The press of `kind` for the request in use, ended as `ends` says; what
  // it said and billed is checked against what the model knows.
  void press(Press kind, Ends ends) {
    const int request = using_[kind];
    State& answer = answers_[{kind, request}];
    Count& count = counts_[kind];
    testing::PressServices& services = s_.services;
    const int before = services.billed(kind);
    if (ends == Ends::Lost) services.lose(kind, fate_);
    const fs::path shelf = testing::shelf_of(kind, film_);
    const fs::path ended = testing::temp_dir("ended");
    std::atomic<bool> worked{false};  // set on the stand-in's thread
    services.while_working([&] {
      worked = true;
      if (ends == Ends::FullDisk) testing::refuse_noted_answers(shelf);
      if (ends == Ends::StudioEnds) fs::copy(shelf, ended, fs::copy_options::recursive);
    });
    services.before(kind);
    const Life::Said said = life_.call(testing::command_of(kind), testing::args_of(kind, film_, request));
    services.while_working({});
    services.answer_all();
    const int billed = services.billed(kind) - before;
    const std::string what = testing::what_of(kind);
    const std::string got = said.ok ? "answered" : said.error;
    trace_.note((worked && ends == Ends::StudioEnds ? "the studio ended while the service worked" : got) +
                (billed > 0 ? " (billed)" : ""));

    if (answer != State::None) {
      check(billed == 0, "a press bills again while its answer is kept, held or lost untold", got);
      if (answer == State::Untold) {
        check(!said.ok && said.error == paid::lost_words(what, "its answer was never saved"),
              "a press after a studio that ended during its call does not tell the loss", got);
        ++count.told;
        answer = State::None;
      } else {
        check(said.ok, "a press does not give back its kept answer", got);
        if (answer == State::Held) ++count.given;
        answer = State::Kept;
      }
      if (ends == Ends::StudioEnds) restart();
      return;
    }
    check(billed == 1, "a press of a request with no answer kept bills nothing", got);
    check(worked, "the service billed a request it did not work on");
    ++count.billed;
    switch (ends) {
      case Ends::Answered:
        check(said.ok, "a press fails though its answer came", got);
        ++count.given;
        answer = State::Kept;
        break;
      case Ends::Lost:
        check(!said.ok && said.error.starts_with(paid::sentence_start(what) + " was paid for, but ") &&
                  paid::tells_lost(said.error, what),
              "a press whose answer was lost does not say at once that it was paid for and is lost", got);
        ++count.told;
        break;
      case Ends::FullDisk:
        check(!said.ok && said.error.starts_with(paid::sentence_start(what) + " could not be saved (") &&
                  said.error.find("It is held until it can be saved, so asking again pays nothing") != std::string::npos,
              "a press whose answer the disk refused does not say it is held", got);
        answer = State::Held;
        // The user makes room; what is held is written as the next press, or the close, finds it.
        testing::make_room(shelf);
        break;
      case Ends::StudioEnds:
        // The answer went with the studio; the folders stand as the end left them.
        fs::remove_all(shelf);
        fs::copy(ended, shelf, fs::copy_options::recursive);
        answer = State::Untold;
        restart();
        break;
    }
  }

  // The studio ends, and starts again on the same folders; what the close
  // holds is written first, as a close with room does.
  void restart() {
    closing::write_held();
    life_.restart();
    open();
  }

  // After every step: each shelf notes as asked exactly the paid answers
  // lost and not yet told.
  void check_notes() {
    std::map<fs::path, std::size_t> untold;
    for (const auto& [key, answer] : answers_)
      if (answer == State::Untold) ++untold[testing::shelf_of(key.first, film_)];
    for (const fs::path& shelf : {testing::shelf_of(Press::Poster, film_), testing::shelf_of(Press::SexGuess, film_)}) {
      std::string named;
      for (const paid::Shelf::Lost& l : paid::Shelf(shelf).lost()) named += (named.empty() ? "" : "; ") + l.what;
      check(paid::Shelf(shelf).lost().size() == untold[shelf],
            untold[shelf] == 0 ? "a note of a paid call stands though its answer is kept or its loss told"
                               : "a paid call lost untold leaves no note",
            shelf.filename().string() + " notes: " + (named.empty() ? "none" : named));
    }
  }

  // ---- the requests ------------------------------------------------------

  // The request of `kind` in use becomes `request`.
  void use(Press kind, int request) {
    using_[kind] = request;
    testing::use(kind, film_, request);
  }

  std::string words(Press kind, int request) const {
    return std::string(testing::name_of(kind)) + " #" + std::to_string(request + 1);
  }

  // The studio as each start makes it: its keys, and the commands the table
  // aims at the public services aimed at the stand-ins.
  void open() {
    life_.keys().set(keys::KeyId::OpenAi, "sk-test");
    life_.keys().set(keys::KeyId::Gemini, "g-key");
    s_.services.aim(life_.studio().dispatcher);
  }

  Rng& rng_;
  Trace& trace_;
  Shared& s_;
  fs::path library_;
  fs::path film_;
  Life life_;
  Fate fate_ = Fate::BadGateway;
  std::map<Press, int> using_;                       // the request of each kind in use
  std::map<std::pair<Press, int>, State> answers_;  // by request
  std::map<Press, Count> counts_;
};

const Kind kPressSequences{"presses", 6000, 40, 16, [](Rng& rng, Trace& trace) { Sequence(rng, trace).play(); }};

class PressSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PressSequences, BillOnlyWhatTheUserIsGivenOrToldIsLost) { search(kPressSequences, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shards, PressSequences, ::testing::Range<std::size_t>(0, kPressSequences.shards));

}  // namespace
}  // namespace varnelle::sequences::presses_test
