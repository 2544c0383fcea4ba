// What a series' count says of lost asks once the studio's own posts are
// taken out: a table of the ways those posts may lie against the readings.
#include "core/publish/count.hpp"

#include <gtest/gtest.h>

namespace varnelle::publish {
namespace {

// Times in milliseconds: this film's ask read the count 8 at 100..110;
// the count now was read at 900..910.
constexpr CountedAsk kAsked{8, {100, 110}};
constexpr std::uint64_t kClock = 1000;

CountNow now(std::uint32_t listed) { return {listed, {900, 910}, kClock}; }

TEST(PublishCount, TakesOutThePostsTheStudioKnowsOfBeforeItSettles) {
  const KnownPost since{{200, 300}};       // another film's episode, added after the count was read
  const KnownPost before{{40, 90}};        // made before the count was read
  const KnownPost after_now{{950, 960}};   // made after the count now was read
  const KnownPost across{{105, 300}};      // sent while the count was read
  const KnownPost old_marker{{{}, 90}};    // an earlier version's, written before the count
  const KnownPost old_late{{{}, 500}};     // an earlier version's, written later
  const KnownPost open_ask{{200, {}}};     // another film's ask, its outcome unknown
  struct Case {
    const char* name;
    std::vector<CountedAsk> asked;
    std::vector<KnownPost> known;
    std::uint32_t listed;
    bool studio_made;
    Counted said;
  };
  const Case cases[] = {
      {"nothing rose", {kAsked}, {}, 8, false, Counted::NotAdded},
      {"risen by the ask alone", {kAsked}, {}, 9, false, Counted::Added},
      {"risen by another film's post", {kAsked}, {since}, 9, false, Counted::NotAdded},
      {"risen by it and the ask", {kAsked}, {since}, 10, false, Counted::Added},
      {"risen by more than is known", {kAsked}, {since}, 11, false, Counted::Unknown},
      {"a post from before is no rise", {kAsked}, {before}, 9, false, Counted::Added},
      {"a post after the count now is no rise", {kAsked}, {after_now}, 9, false, Counted::Added},
      {"a post sent while the count was read may be either", {kAsked}, {across}, 9, false, Counted::Unknown},
      {"an earlier marker from before is no rise", {kAsked}, {old_marker}, 9, false, Counted::Added},
      {"an earlier marker written later may be either", {kAsked}, {old_late}, 9, false, Counted::Unknown},
      {"another film's open ask may be either", {kAsked}, {open_ask}, 9, false, Counted::Unknown},
      {"another film's open ask, nothing rose", {kAsked}, {open_ask}, 8, false, Counted::NotAdded},
      {"fallen", {kAsked}, {}, 7, false, Counted::Unknown},
      {"two asks, risen by both", {kAsked, {8, {120, 130}}}, {}, 10, false, Counted::Added},
      {"two asks, risen by one", {kAsked, {8, {120, 130}}}, {}, 9, false, Counted::Unknown},
      {"an ask without its count, in a series the studio made, holding only what it knows",
       {{{}, {}}}, {before, since}, 2, true, Counted::NotAdded},
      {"an ask without its count, holding more than the studio knows", {{{}, {}}}, {before, since}, 3, true,
       Counted::Unknown},
      {"an ask without its count, in a series the studio did not make", {{{}, {}}}, {before, since}, 2, false,
       Counted::Unknown},
      {"an ask without its count, a known post maybe in the count now", {{{}, {}}}, {before, {{200, 905}}}, 2,
       true, Counted::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(by_count(c.asked, c.known, now(c.listed), c.studio_made), c.said) << c.name;
}

TEST(PublishCount, NothingIsSureOnceTheClockWasSetBack) {
  // Another film's post seems to come after the count was read, but the
  // clock now is behind the times kept: it was set back.
  const KnownPost since{{200, 300}};
  EXPECT_EQ(by_count({kAsked}, {since}, now(9), false), Counted::NotAdded);
  EXPECT_EQ(by_count({kAsked}, {since}, {9, {900, 910}, 250}, false), Counted::Unknown);
  EXPECT_EQ(by_count({kAsked}, {}, {9, {900, 910}, 105}, false), Counted::Unknown);
}

}  // namespace
}  // namespace varnelle::publish
