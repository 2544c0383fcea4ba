#include "core/publish/count.hpp"

#include <set>

namespace varnelle::publish {

namespace {

bool ahead_of(const Between& times, std::uint64_t clock) {
  return (times.after && *times.after > clock) || (times.before && *times.before > clock);
}

// Whether `a` surely ended before `b` began.
bool surely_before(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
  return a && b && *a < *b;
}

}  // namespace

Counted by_count(const std::vector<CountedAsk>& asked, const std::vector<KnownPost>& known, const CountNow& now,
                 bool studio_made) {
  bool clock_set_back = ahead_of(now.read, now.clock);
  for (const CountedAsk& ask : asked) clock_set_back = clock_set_back || ahead_of(ask.read, now.clock);
  for (const KnownPost& post : known) clock_set_back = clock_set_back || ahead_of(post.made, now.clock);
  if (clock_set_back || asked.empty()) return Counted::Unknown;

  const auto k = static_cast<std::int64_t>(asked.size());
  std::set<Counted> said;  // what each way the known posts may lie says
  for (const CountedAsk& ask : asked) {
    if (!ask.listed) {
      // No count from before: only a series that began empty can tell, when
      // the posts known to be in it now are all it lists.
      std::int64_t in = 0;
      for (const KnownPost& post : known) in += surely_before(post.made.before, now.read.after);
      if (!studio_made || in != std::int64_t{now.listed}) return Counted::Unknown;
      said.insert(Counted::NotAdded);
      continue;
    }
    std::int64_t in = 0, maybe = 0;
    for (const KnownPost& post : known) {
      const bool out =
          surely_before(post.made.before, ask.read.after) || surely_before(now.read.before, post.made.after);
      const bool since =
          surely_before(ask.read.before, post.made.after) && surely_before(post.made.before, now.read.after);
      if (since)
        ++in;
      else if (!out)
        ++maybe;
    }
    const std::int64_t rose = std::int64_t{now.listed} - *ask.listed;
    for (std::int64_t x = 0; x <= maybe; ++x) {
      const std::int64_t left = rose - in - x;
      if (left < 0) continue;  // more posts than the rise: this way they cannot lie
      said.insert(left == 0 ? Counted::NotAdded : left == k ? Counted::Added : Counted::Unknown);
    }
  }
  return said.size() == 1 ? *said.begin() : Counted::Unknown;
}

}  // namespace varnelle::publish
