// Seeded random sequences of a user's steps, searched for faults: what every
// kind's search shares. A kind plays one sequence for a seed: it draws each
// step from the seed, says it in words, takes it through the command table
// as the page does, and checks what must hold after it; the first check that
// does not hold ends the sequence with a Broken. search() plays a shard of a
// kind's seeds and reports every seed that broke, grouped by fault, with the
// steps that broke it.
// The seeds are played in a child process forked from the test (which has
// one thread when ctest starts it), that tells the test each seed's start,
// steps and outcome over a pipe. A seed that crashes the test's code (a
// signal, an exception that is no Broken, a failed assertion of the test's
// own) fails the test naming the seed, how it ended and its steps so far;
// the seeds after it are played in a new child. A test process that already
// runs other threads (other tests ran in it first) plays the seeds itself.
//
// The seeds are the same on every run. Three variables widen or narrow them:
//   VARNELLE_SEQUENCES=<n>       how many seeds each kind plays
//   VARNELLE_SEQUENCE_TIMES=<k>  each kind plays k times its own count
//                                (make test-deep plays four times)
//   VARNELLE_SEQUENCE_SEED=<s>   only seed s (played by the first shard),
//                                each step printed as it is taken
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnelle::sequences {

// splitmix64: the same draws on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [0, n). A draw from none (n = 0) is a fault of the test's own.
  std::size_t below(std::size_t n) {
    if (n == 0) throw std::logic_error("a draw from an empty range");
    return static_cast<std::size_t>(next() % n);
  }
  // True `in` times out of `of`.
  bool chance(std::size_t in, std::size_t of) { return below(of) < in; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from.at(below(from.size()));
  }
  // An index drawn by weight.
  std::size_t weighted(const std::vector<std::size_t>& weights);

 private:
  std::uint64_t state_;
};

// A check that did not hold: what broke.
struct Broken {
  std::string fault;   // short, the same for every seed it breaks
  std::string detail;  // what this seed saw
};

// The steps of one sequence, in words a developer can replay.
class Trace {
 public:
  explicit Trace(std::uint64_t seed, bool told) : seed_(seed), told_(told) {}
  void step(std::string words);
  // A note under the last step (what it came to).
  void note(std::string words);
  const std::vector<std::string>& steps() const { return steps_; }
  std::uint64_t seed() const { return seed_; }
  std::string text() const;
  // Called with text() after every step and note.
  void follow(std::function<void(const std::string& text)> changed) { changed_ = std::move(changed); }

 private:
  std::uint64_t seed_;
  bool told_;
  std::vector<std::string> steps_;
  std::function<void(const std::string&)> changed_;
};

// Throws a Broken unless `holds`.
void check(bool holds, std::string fault, std::string detail = {});

// How a kind plays the seeds: `play` plays one sequence (a fresh film each
// time) and throws a Broken at its first fault.
struct Kind {
  const char* name;
  std::uint64_t base_seed;
  std::size_t seeds;   // played by make test, across every shard
  std::size_t shards;  // tests that ctest runs side by side
  std::function<void(Rng&, Trace&)> play;
};

// Plays the seeds of `shard`; each fault fails the test, with the steps of
// the first seed it broke and the list of every seed it broke.
void search(const Kind& kind, std::size_t shard);

}  // namespace varnelle::sequences
