// The studio's close: what the core holds only in memory is written once the
// disk takes it, and named for the user while it does not.
#include "core/closing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>

#include "base/error.hpp"
#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/billed.hpp"
#include "core/jobs/running.hpp"
#include "core/paid.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::closing {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StudioClose, WritesWhatIsHeldOnceThereIsRoomAndNamesWhatStays) {
  const fs::path lib = testing::temp_dir("lib");
  write_text(lib / "dock" / "film.json", R"({"version":1,"title":"Dock Talk","stem":"s","created_at":1})");
  fs::create_directories(lib / "Pier Talk");  // no manifest it can read: named by its folder
  const fs::path studio = testing::temp_dir("config");
  struct Case {
    paid::Shelf shelf;
    const char* name;
    const char* what;
    const char* told;
  };
  const Case cases[] = {
      {paid::Shelf(lib / "dock" / ".work" / "paid" / "transcribe-1"), "reply-1.json", "the engine's reply",
       "Dock Talk: the engine's reply"},
      {paid::Shelf(lib / "dock" / ".work" / "voice-cache"), "k.raw.wav", "the voice clip of cue 3",
       "Dock Talk: the voice clip of cue 3"},
      {paid::Shelf(lib / "Pier Talk" / ".work" / "publish-1"), "series.json", "the series as the site made it",
       "Pier Talk: the series as the site made it"},
      {paid::Shelf(lib / "Pier Talk" / ".work" / "paid" / "sites" / "1"), "ep-2.json", "",
       "Pier Talk: an answer kept as ep-2.json"},
      {paid::Shelf(studio / "paid" / "pictures"), "art-1.json", "the key-art thumbnail", "the key-art thumbnail"},
  };
  // As a full disk does, a file where each shelf's folder must be refuses every answer.
  const fs::path blockers[] = {lib / "dock" / ".work", lib / "Pier Talk" / ".work", studio / "paid"};
  for (const fs::path& blocker : blockers) write_text(blocker, "in the way");
  std::vector<std::string> told;
  for (const Case& c : cases) {
    EXPECT_THROW(c.shelf.keep(c.name, std::string("answer of ") + c.name, c.what), Error) << c.name;
    told.push_back(c.told);
  }
  EXPECT_EQ(sorted(words_of(write_held())), sorted(told)) << "each named, with its film's title";
  EXPECT_EQ(sorted(words_of(write_held())), sorted(told)) << "still held while the disk refuses them";

  fs::remove(blockers[0]);  // room for the first film's answers
  EXPECT_EQ(sorted(words_of(write_held())), sorted({told.begin() + 2, told.end()}));
  EXPECT_EQ(read_text(cases[0].shelf.file(cases[0].name)), "answer of reply-1.json");
  EXPECT_EQ(read_text(cases[1].shelf.file(cases[1].name)), "answer of k.raw.wav");

  for (const fs::path& blocker : {blockers[1], blockers[2]}) fs::remove(blocker);
  EXPECT_EQ(write_held(), std::vector<Held>{});
  for (const Case& c : cases) EXPECT_EQ(read_text(c.shelf.file(c.name)), std::string("answer of ") + c.name) << c.name;
}

// A billed answer that lands while the quit waits for its call, on a disk
// that refuses it, is named by the close as one held before it: the close
// asks what is held after the quit's own waits. Before them, nothing was.
TEST(StudioClose, NamesABilledAnswerThatLandsDuringTheQuitsWaits) {
  const fs::path lib = testing::temp_dir("lib");
  write_text(lib / "dock" / "film.json", R"({"version":1,"title":"Dock Talk","stem":"s","created_at":1})");
  const paid::Shelf shelf(lib / "dock" / ".work" / "paid" / "transcribe-1");
  jobs::Running running;
  std::latch sending(1);
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::stop_source pause;
  ASSERT_TRUE(running.add({lib / "dock", "transcribe-1"}, pause));
  running.launch([&, token = pause.get_token()] {
    try {
      engines::ask_billed(
          assemblyai::service(),
          [&] {
            sending.count_down();
            answered.wait();
            return engines::Exchange{http::Response{200, {}, R"({"id":"t1"})"}, {}, false};
          },
          shelf, "reply.json", {"AssemblyAI's transcript id", {}},
          [&](const std::string& a) { shelf.keep("reply.json", a, "AssemblyAI's transcript id"); }, token);
    } catch (const Error&) {
      // Paused by the quit: the call goes on, and the quit waits for it.
    }
    answer.set_value();  // the service answers once the job has let go of it
    running.remove({lib / "dock", "transcribe-1"});
  });
  sending.wait();
  fs::create_directories(shelf.file("reply.json"));  // as a full disk does, the answer's file is refused
  EXPECT_EQ(write_held(), std::vector<Held>{}) << "nothing is held before the quit's waits";

  const std::vector<Held> told = write_held();
  const std::vector<Held> landed = held_after_waits(running, told);
  EXPECT_EQ(words_of(landed), std::vector<std::string>{"Dock Talk: AssemblyAI's transcript id"});
  EXPECT_EQ(held_after_waits(running, landed), std::vector<Held>{})
      << "told already: the close is refused only once for it";
  EXPECT_EQ(shelf.lost().size(), 0u) << "held in this process, not lost";

  fs::remove(shelf.file("reply.json"));  // room: the next close writes it
  EXPECT_EQ(write_held(), std::vector<Held>{});
  EXPECT_EQ(read_text(shelf.file("reply.json")), R"({"id":"t1"})");
}

// A transcript held on a full disk is told at a close, then written once
// there is room. Later in the same session a second transcription of the
// film meets a full disk: its answer is held under the same file, in the
// same words. It is another answer, so the close tells of it again.
TEST(StudioClose, TellsAnAnswerHeldAgainInTheSameWordsByItsOwnIdentity) {
  const fs::path lib = testing::temp_dir("lib");
  write_text(lib / "harbour" / "film.json", R"({"version":1,"title":"Harbour-Talk","stem":"s","created_at":1})");
  const fs::path blocker = lib / "harbour" / ".work" / "paid";
  const paid::Shelf shelf(blocker / "transcribe-1");
  const char* what = "Gemini's transcript of part 1 of 1";
  const auto held_on_full_disk = [&](const std::string& answer) {
    fs::remove_all(blocker);
    write_text(blocker, "in the way");
    EXPECT_THROW(shelf.keep("gemini-stt.json", answer, what), Error);
  };
  jobs::Running running;

  held_on_full_disk("first transcript");
  const std::vector<Held> first = write_held();
  ASSERT_EQ(words_of(first), std::vector<std::string>{"Harbour-Talk: Gemini's transcript of part 1 of 1"});
  EXPECT_THROW(shelf.keep("gemini-stt.json", "first transcript", what), Error);
  EXPECT_EQ(write_held(), first) << "kept again while held: the same answer, told once";
  EXPECT_EQ(held_after_waits(running, first), std::vector<Held>{});
  running.reopen();  // the close was refused once for it: the studio stays

  // Room is made; the job resumes and finishes, and forgets what it used.
  fs::remove(blocker);
  EXPECT_EQ(write_held(), std::vector<Held>{});
  shelf.forget("gemini-stt.json");

  held_on_full_disk("second transcript");
  const std::vector<Held> second = write_held();
  ASSERT_EQ(words_of(second), words_of(first)) << "the same words";
  EXPECT_NE(second, first) << "another answer, with its own identity";
  EXPECT_EQ(held_after_waits(running, first), second) << "told again, though its words were told before";
  EXPECT_EQ(held_after_waits(running, second), std::vector<Held>{});

  fs::remove(blocker);
  EXPECT_EQ(write_held(), std::vector<Held>{});
  EXPECT_EQ(read_text(shelf.file("gemini-stt.json")), "second transcript");
}

}  // namespace
}  // namespace varnelle::closing
