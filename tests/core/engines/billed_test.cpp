// The door for billed calls, against a stand-in service on 127.0.0.1 that
// does the work and then loses its answer as a network does: the loss is
// told at once, where it is told (a command's answer, or a job's record once
// saved), and a paid answer is asked again only by the ask after the telling.
#include "core/engines/billed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <thread>

#include "core/jobs/lasting.hpp"
#include "fakes/http_server.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/refused_answers.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::engines {
namespace {
using testing::Fate;

const Service& stand_in() {
  static const Service words{
      "Stand-in",
      {},
      [](std::string_view body) { return reason_at(body, {{"error"}}); },
      false,
      [](std::string_view body) { return said_at(body, {{"error"}}).has_value(); },
  };
  return words;
}

struct Work {
  testing::FakeServer server;
  std::atomic<int> asked{0};
  std::function<void()> on_work = [] {};
  Work() {
    server.routes().Post("/work", [this](const httplib::Request&, httplib::Response& res) {
      ++asked;
      on_work();
      res.set_content("made", "text/plain");
    });
    server.start();
  }
};

// One ask of the stand-in's work through the door, kept on `shelf` as "work".
std::string ask(Work& work, const paid::Shelf& shelf, Told told, std::stop_token stop = {}) {
  http::Request request(http::Method::Post, work.server.url("/work"));
  request.limits = http::Limits{std::nullopt, std::chrono::milliseconds(300)};
  return ask_billed(
      stand_in(), [request] { return exchange(request, {}); }, shelf, "work", {"the work", {}, told},
      [shelf](const std::string& answer) { shelf.keep("work", answer); }, stop);
}

std::string lost(std::string_view why) {
  return "The work was paid for, but " + std::string(why) +
         ", so it is lost. Try again to ask for it again; it is billed again.";
}

// Lost after the work in each way a network loses an answer: told at once.
// A command's answer tells it, so its note goes with it; a job's note goes
// once its record that tells it is saved, and an ask before that tells it
// again instead of asking. Only the ask after the telling pays again.
TEST(BilledDoor, ALostAnswerIsToldAtOnceAndOnlyTheAskAfterTheTellingPaysAgain) {
  for (const Told told : {Told::ByAnswer, Told::ByRecord})
    for (const Fate fate : testing::kFates) {
      const std::string name = std::string(told == Told::ByAnswer ? "command, " : "job, ") + testing::fate_name(fate);
      Work work;
      const paid::Shelf shelf(testing::temp_dir("shelf"));
      work.server.fail_after_work("POST", "/work", fate);
      const std::string first = testing::error_text([&] { ask(work, shelf, told); });
      EXPECT_TRUE(first.starts_with("The work was paid for, but its answer ") &&
                  first.ends_with(", so it is lost. Try again to ask for it again; it is billed again."))
          << name << ": " << first;
      EXPECT_TRUE(paid::tells_lost(first, "the work")) << name;
      if (told == Told::ByRecord) {
        EXPECT_TRUE(shelf.standing("work")) << name << ": kept until the record that tells it is saved";
        EXPECT_EQ(testing::error_text([&] { ask(work, shelf, told); }), lost("its answer was never saved")) << name;
        EXPECT_EQ(work.asked, 1) << name;
        shelf.drop_told(first);  // the record is saved
      }
      EXPECT_FALSE(shelf.standing("work")) << name;
      EXPECT_EQ(ask(work, shelf, told), "made") << name;
      EXPECT_EQ(work.asked, 2) << name;
      EXPECT_FALSE(shelf.standing("work")) << name;
    }
}

// The asker stops while the service works, and the answer is then lost: the
// note stands, told to nobody. The next ask tells the loss and sends
// nothing; the one after asks.
TEST(BilledDoor, AnAskThatFindsItsNoteStandingTellsTheLossInsteadOfAsking) {
  for (const Told told : {Told::ByAnswer, Told::ByRecord}) {
    Work work;
    const paid::Shelf shelf(testing::temp_dir("shelf"));
    std::stop_source stop;
    work.on_work = [&] {
      stop.request_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    work.server.fail_after_work("POST", "/work", Fate::BadGateway);
    EXPECT_EQ(testing::error_text([&] { ask(work, shelf, told, stop.get_token()); }), "paused");
    ASSERT_TRUE(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + varnelle::testing::hang_bound()));
    work.on_work = [] {};
    ASSERT_TRUE(shelf.standing("work"));

    const std::string told_now = testing::error_text([&] { ask(work, shelf, told); });
    EXPECT_EQ(told_now, lost("its answer was never saved"));
    EXPECT_EQ(work.asked, 1);
    if (told == Told::ByRecord) shelf.drop_told(told_now);  // the record is saved
    EXPECT_EQ(ask(work, shelf, told), "made");
    EXPECT_EQ(work.asked, 2);
  }
}

// An answer of the service's own settles the call: nothing is told lost,
// and the next ask asks.
TEST(BilledDoor, AnAnswerOfTheServicesOwnSettlesTheCall) {
  Work work;
  const paid::Shelf shelf(testing::temp_dir("shelf"));
  work.on_work = [] {};
  testing::FakeServer refusing;
  refusing.routes().Post("/work", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"busy"})", "application/json");
  });
  refusing.start();
  http::Request request(http::Method::Post, refusing.url("/work"));
  EXPECT_EQ(testing::error_text([&] {
              ask_billed(
                  stand_in(), [request] { return exchange(request, {}); }, shelf, "work", {"the work"},
                  [](const std::string&) {}, {});
            }),
            "Stand-in answered 503 Service Unavailable (busy). Resume to try again.");
  EXPECT_FALSE(shelf.standing("work"));
  EXPECT_EQ(ask(work, shelf, Told::ByRecord), "made");
}

// A keeper that holds its answer in memory on a full disk and goes on (as a
// drawing goes on to be drawn) leaves the call's note standing until the
// answer, or the finished form the note names, is written. While this studio
// runs it is no loss, and the next ask is given it free; once it is written
// (the next look, or the close) the note goes; a studio that ends before
// that tells the loss at the next ask, before anything is billed again. A
// keeper that keeps nothing found the answer worthless: its note goes.
TEST(BilledDoor, AnAnswerHeldInMemoryOnlyKeepsItsNoteUntilItIsWritten) {
  namespace fs = std::filesystem;
  struct Case { const char* name; const char* kept_as; bool studio_ends; };
  const Case cases[] = {
      {"the answer held, then written", "work.json", false},
      {"its finished form held, then written", "work-done.json", false},
      {"the answer held, the studio ends", "work.json", true},
      {"its finished form held, the studio ends", "work-done.json", true},
      {"nothing kept", nullptr, false},
  };
  for (const auto& c : cases) {
    Work work;
    const fs::path dir = testing::temp_dir("shelf");
    const paid::Shelf shelf(dir);
    work.on_work = [&] { testing::refuse_noted_answers(dir); };  // the disk fills as the answer comes
    http::Request request(http::Method::Post, work.server.url("/work"));
    const auto ask_once = [&] {
      return ask_billed(
          stand_in(), [request] { return exchange(request, {}); }, shelf, "work.json",
          {"the work", {"work-done.json"}, Told::ByAnswer},
          [&](const std::string& answer) {
            if (!c.kept_as) return;
            try {
              shelf.keep(c.kept_as, answer, "the work");
            } catch (const Error&) {
              // Held: the work goes on.
            }
          },
          {});
    };
    EXPECT_EQ(ask_once(), "made") << c.name;
    const fs::path note = dir / "work.json.asked";
    EXPECT_EQ(fs::exists(note), c.kept_as != nullptr) << c.name << ": the note stands while the answer is held only";
    EXPECT_FALSE(shelf.standing("work.json")) << c.name << ": held, it is no loss while this studio runs";
    if (!c.kept_as) continue;
    if (std::string(c.kept_as) == "work.json") {
      EXPECT_EQ(ask_once(), "made") << c.name;
      EXPECT_EQ(work.asked, 1) << c.name << ": given back free while held";
    }
    if (!c.studio_ends) {
      testing::make_room(dir);
      EXPECT_TRUE(paid::write_held().empty()) << c.name;
      EXPECT_FALSE(fs::exists(note)) << c.name << ": written, it settles the note";
      continue;
    }
    // The studio ends: its folders stay as they were, what it held goes.
    const fs::path ended = testing::temp_dir("ended") / "shelf";
    fs::copy(dir, ended, fs::copy_options::recursive);
    shelf.clear();
    fs::copy(ended, dir, fs::copy_options::recursive);
    testing::make_room(dir);
    work.on_work = [] {};
    EXPECT_EQ(testing::error_text(ask_once), lost("its answer was never saved")) << c.name;
    EXPECT_EQ(work.asked, 1) << c.name << ": told before anything is billed again";
    EXPECT_EQ(ask_once(), "made") << c.name;
    EXPECT_EQ(work.asked, 2) << c.name << ": the ask after the telling pays again";
  }
}

// A note that cannot be written sends nothing, and the error says what was
// not sent, that nothing was billed, and what to do; a full disk's own
// advice is not given twice.
TEST(BilledDoor, ANoteThatCannotBeWrittenSendsNothingAndSaysWhatToDo) {
  EXPECT_EQ(paid::not_asked("the work", Error::os_error(ENOSPC)).text(),
            "Nothing was sent for the work, so nothing was billed: the note the studio keeps of each paid request "
            "could not be saved (No space left on device (os error 28)). Free some space, then try again.");

  Work work;
  const std::filesystem::path shelf = testing::temp_dir("shelf") / "paid";
  testing::write_text(shelf, "a file where the shelf should be");
  const std::string told = testing::error_text([&] { ask(work, paid::Shelf(shelf), Told::ByAnswer); });
  EXPECT_TRUE(told.starts_with("Nothing was sent for the work, so nothing was billed: the note the studio keeps of "
                               "each paid request could not be saved (") &&
              told.ends_with("). Free some space, then try again."))
      << told;
  EXPECT_EQ(work.asked, 0);
}

}  // namespace
}  // namespace varnelle::engines
