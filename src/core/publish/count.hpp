// What a series' episode count says of episodes the site was asked to add
// and whose answers were lost, on a site that does not list a series'
// episodes. Each ask kept the count the series listed just before it was
// sent, and when that count was read; the rise since is explained first by
// the posts to the series that the studio knows of itself (other films of
// the library, other jobs of this film), and only what is left can be this
// film's own.
// When a post reached the site is known only between two times: after the
// ask that sent it was written (which is after the count it kept was read)
// and before its answer, its marker or the listing that showed it. Each
// listing is known between the times its request went out and its answer
// came. So, against the count an ask kept:
//   - a post made surely after that count was read and surely before the
//     count now was read is in the rise;
//   - one made surely before the count was read, or surely after the count
//     now was read, is not;
//   - any other (its times overlap a reading, an earlier version kept no
//     times, or it is another folder's ask whose outcome is unknown, which
//     may have made nothing) may be either, and the count settles the ask
//     only if every way it may be gives the same answer.
// The count then says "added" only when exactly this film's open asks are
// left, and "not added" only when nothing is left. Times are the wall clock's;
// a time later than the clock now says the clock was set back, and then
// nothing is sure. An ask an earlier version made without a count is
// settled only when the studio made the series itself (a new series lists
// nothing) and the count now is exactly the posts it knows were made: then
// nothing else was added, this ask's included.
// Thread-safe: a pure function.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace varnelle::publish {

// When something happened, in unix milliseconds: after `after` and before
// `before`; an end nobody recorded is none.
struct Between {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> before;
  bool operator==(const Between&) const = default;
};

// A post to the series that the studio knows of, besides the asks settled:
// when it reached the site, if it did. One known made (a marker) has a
// `before`; an ask whose outcome is unknown, which may have made nothing,
// has none, so it is never surely in a count.
struct KnownPost {
  Between made;
};

// One of this film's open asks: the count the series listed before it was
// sent (none: an earlier version kept none), and when that count was read.
struct CountedAsk {
  std::optional<std::uint32_t> listed;
  Between read;
};

// The count the series lists now, when it was read, and the clock once
// everything was gathered.
struct CountNow {
  std::uint32_t listed = 0;
  Between read;
  std::uint64_t clock = 0;
};

enum class Counted { Added, NotAdded, Unknown };

// What the count says of all `asked` together (never empty). `studio_made`:
// the studio made the series.
Counted by_count(const std::vector<CountedAsk>& asked, const std::vector<KnownPost>& known, const CountNow& now,
                 bool studio_made);

}  // namespace varnelle::publish
