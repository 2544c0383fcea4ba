#include "sequences/search.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>

namespace varnelle::sequences {

namespace {

std::optional<std::uint64_t> number_in(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end) return std::nullopt;
  return value;
}

// Every seed that broke with one fault.
struct Seen {
  std::vector<std::uint64_t> seeds;
  std::string first;  // the first seed's steps and what it saw
};

}  // namespace

std::size_t Rng::weighted(const std::vector<std::size_t>& weights) {
  std::size_t total = 0;
  for (std::size_t w : weights) total += w;
  std::size_t at = below(total);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (at < weights[i]) return i;
    at -= weights[i];
  }
  return weights.size() - 1;
}

void Trace::step(std::string words) {
  if (told_) std::cout << "  " << steps_.size() + 1 << ". " << words << std::endl;
  steps_.push_back(std::move(words));
}

void Trace::note(std::string words) {
  if (told_) std::cout << "       " << words << std::endl;
  if (!steps_.empty()) steps_.back() += " [" + words + "]";
}

std::string Trace::text() const {
  std::ostringstream out;
  for (std::size_t i = 0; i < steps_.size(); ++i) out << "  " << i + 1 << ". " << steps_[i] << "\n";
  return out.str();
}

void check(bool holds, std::string fault, std::string detail) {
  if (!holds) throw Broken{std::move(fault), std::move(detail)};
}

void search(const Kind& kind, std::size_t shard) {
  const std::optional<std::uint64_t> only = number_in("VARNELLE_SEQUENCE_SEED");
  const std::size_t count = number_in("VARNELLE_SEQUENCES").value_or(kind.seeds);
  std::vector<std::uint64_t> seeds;
  if (only) {
    if (shard == 0) seeds.push_back(*only);
  } else {
    for (std::size_t i = shard; i < count; i += kind.shards) seeds.push_back(kind.base_seed + i);
  }

  std::map<std::string, Seen> faults;
  const auto found = [&](std::uint64_t seed, const Broken& broken, const std::string& steps) {
    Seen& seen = faults[broken.fault];
    if (seen.seeds.empty()) seen.first = "seed " + std::to_string(seed) + ":\n" + steps + "  => " + broken.detail + "\n";
    seen.seeds.push_back(seed);
  };
  for (std::uint64_t seed : seeds) {
    Rng rng(seed);
    Trace trace(seed, only.has_value());
    if (only) std::cout << kind.name << " seed " << seed << ":" << std::endl;
    try {
      kind.play(rng, trace);
    } catch (const Broken& broken) {
      if (only) std::cout << "  => " << broken.fault << ": " << broken.detail << std::endl;
      found(seed, broken, trace.text());
    } catch (const std::exception& e) {
      ADD_FAILURE() << kind.name << " seed " << seed << " stopped: " << e.what() << "\n" << trace.text();
    }
  }

  std::cout << kind.name << ": " << seeds.size() << " sequences played" << std::endl;
  for (const auto& [fault, seen] : faults) {
    std::ostringstream list;
    for (std::size_t i = 0; i < seen.seeds.size(); ++i) list << (i ? " " : "") << seen.seeds[i];
    ADD_FAILURE() << kind.name << ": " << fault << " (" << seen.seeds.size() << " of " << seeds.size()
                  << " seeds: " << list.str() << ")\n"
                  << seen.first << "Replay one with VARNELLE_SEQUENCE_SEED=<seed>.";
  }
}

}  // namespace varnelle::sequences
