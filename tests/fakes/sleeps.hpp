// A sleeper for engines' polls and retries that records each wait and
// returns at once.
#pragma once
#include <chrono>
#include <stop_token>
#include <vector>

#include "core/engines/cloud.hpp"

namespace varnelle::fakes {

struct Sleeps {
  std::vector<std::chrono::milliseconds> waits;
  engines::Sleeper sleeper() {
    return [this](std::chrono::milliseconds d, std::stop_token) { waits.push_back(d); };
  }
};

}  // namespace varnelle::fakes
