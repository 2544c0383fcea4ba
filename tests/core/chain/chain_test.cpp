/*
 * Checks how a chain is kept in .work/chain.json and what is made of files that do not read. save
 * stamps updated_at and writes the file, load turns it back into a chain or gives none, and answer
 * changes the saved chain through the same file. mark_interrupted rewrites a chain left running as
 * paused, so that it can be taken up again. The last tests cover two helpers: unfinished, which
 * looks up a job record by its id, and name, which takes the file name from a path.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/error.hpp"

#include "core/chain/chain.hpp"
#include "core/chain/pending.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/temp_home.hpp"

namespace varnelle::chain {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(ChainFile, WritesKeysInRecordAndStepOrder) {
  auto dir = testing::temp_dir("film");
  Chain c;
  c.state = ConfirmCost{Step::Voice, Cost{0.42, "sends", "basis"}};
  // Given with Combine first, yet the file lists transcribe first: the amounts come out in step
  // order, not in the order they were added.
  c.confirmed_usd = {{Step::Combine, 1.5}, {Step::Transcribe, 0.25}};
  save(dir, c);  // makes .work
  // save puts the time into the chain it is given, which lets the expected text below be built
  // from c itself.
  EXPECT_GT(c.updated_at, 0u);
  const std::string expected = R"({
  "state": {
    "state": "confirm_cost",
    "step": "voice",
    "cost": {
      "usd": 0.42,
      "sends": "sends",
      "basis": "basis"
    }
  },
  "speakers_checked": false,
  "confirmed_usd": {
    "transcribe": 0.25,
    "combine": 1.5
  },
  "updated_at": )" + std::to_string(c.updated_at) + "\n}";
  EXPECT_EQ(read_text(dir / ".work/chain.json"), expected);
  ASSERT_TRUE(load(dir));
  EXPECT_EQ(json::compact(json::Ordered(*load(dir))), json::compact(json::Ordered(c)));
}

TEST(ChainFile, RefusesAnAmountItCouldNotReadBackAndKeepsTheFile) {
  const auto dir = testing::temp_dir("film");
  Chain kept;
  kept.speakers_checked = true;
  save(dir, kept);
  const std::string before = read_text(dir / ".work/chain.json");
  // JSON has no way to write infinity or NaN, so a file holding one could not be loaded again.
  // Both ways in, answer and save, must refuse before they touch the file.
  for (const double usd : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(answer(dir, {Answer::Kind::Confirm, Step::Voice, usd}), Error) << usd;
    Chain asking = kept;
    asking.state = ConfirmCost{Step::Voice, Cost{usd, "s", "b"}};
    EXPECT_THROW(save(dir, asking), Error) << usd;
  }
  EXPECT_EQ(read_text(dir / ".work/chain.json"), before);
}

TEST(ChainFile, LoadGivesNoneForWhatDoesNotRead) {
  struct Case { const char* name; const char* text; bool loads; };
  // Only confirmed_usd may be left out. Any other gap, an unknown name or text after the closing
  // brace gives none for the whole file, with no exception and no half-filled chain.
  const Case cases[] = {
      {"no confirmed_usd", R"({"state":{"state":"done"},"speakers_checked":true,"updated_at":3})", true},
      {"no updated_at", R"({"state":{"state":"done"},"speakers_checked":true})", false},
      {"no speakers_checked", R"({"state":{"state":"done"},"updated_at":3})", false},
      {"state without tag", R"({"state":{"step":"voice"},"speakers_checked":true,"updated_at":3})", false},
      {"confirm_cost without cost",
       R"({"state":{"state":"confirm_cost","step":"voice"},"speakers_checked":true,"updated_at":3})", false},
      {"unknown state", R"({"state":{"state":"dancing"},"speakers_checked":true,"updated_at":3})", false},
      {"unknown step", R"({"state":{"state":"paused","step":"mix"},"speakers_checked":true,"updated_at":3})", false},
      {"trailing text", R"({"state":{"state":"done"},"speakers_checked":true,"updated_at":3} x)", false},
  };
  for (const auto& c : cases) {
    auto dir = testing::temp_dir("film");
    write_text(dir / ".work/chain.json", c.text);
    EXPECT_EQ(load(dir).has_value(), c.loads) << c.name;
  }
  EXPECT_FALSE(load(testing::temp_dir("none")));
}

TEST(ChainSweep, RunningBecomesPausedAtItsStepAndOthersStayByteForByte) {
  auto running = testing::temp_dir("running");
  // The old updated_at of 3 lets the check below tell that the chain was saved again and not just
  // read differently.
  write_text(running / ".work/chain.json",
             R"({"state":{"state":"running","step":"voice"},"speakers_checked":true,"updated_at":3})");
  mark_interrupted(running);
  auto c = load(running);
  ASSERT_TRUE(c);
  ASSERT_TRUE(std::holds_alternative<Paused>(c->state));
  EXPECT_EQ(std::get<Paused>(c->state).step, Step::Voice);
  EXPECT_GT(c->updated_at, 3u);

  auto waiting = testing::temp_dir("waiting");
  // This text is compact and has no confirmed_usd, while save writes indented JSON, so a needless
  // save would show up as changed bytes.
  const std::string text =
      R"({"state":{"state":"confirm_cost","step":"voice","cost":{"usd":1,"sends":"s","basis":"b"}},"speakers_checked":true,"updated_at":3})";
  write_text(waiting / ".work/chain.json", text);
  mark_interrupted(waiting);
  EXPECT_EQ(read_text(waiting / ".work/chain.json"), text);
  EXPECT_NO_THROW(mark_interrupted(testing::temp_dir("none")));
}

TEST(ChainFile, UnfinishedGivesEveryStateButDone) {
  const auto dir = testing::temp_dir("film");
  struct Case { jobs::JobState state; bool given; };
  const Case cases[] = {{jobs::JobState::Queued, true},
                        {jobs::JobState::Paused, true},
                        {jobs::JobState::Failed, true},
                        {jobs::JobState::Done, false}};
  for (const auto& c : cases) {
    // The same id is saved again in each pass, so unfinished has to read the record as it now
    // stands.
    testing::save_job(dir, "split-1", c.state, 5);
    EXPECT_EQ(unfinished(dir, "split-1").has_value(), c.given) << static_cast<int>(c.state);
  }
  EXPECT_FALSE(unfinished(dir, "split-2"));  // no file
  // A cut-off record counts as no job, so it gives none instead of throwing.
  write_text(jobs::Job::path(dir, "split-3"), "{");
  EXPECT_FALSE(unfinished(dir, "split-3"));
}

TEST(ChainFile, NameIsTheLastComponentOrNothing) {
  EXPECT_EQ(name("/films/Sea/film.en.srt"), "film.en.srt");
  // The last component here is "..", which names no file, and "/" has none at all. The byte 0xFF
  // cannot occur in UTF-8, so that name is given as empty too.
  EXPECT_EQ(name("/films/Sea/.."), "");
  EXPECT_EQ(name("/"), "");
  EXPECT_EQ(name(fs::path("/films/bad\xff.srt")), "");
}

}  // namespace varnelle::chain
