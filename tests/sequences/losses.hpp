// What a stand-in's paid route does with the answer of its next request
// once it has done the work: send it whole, or lose it as a network does
// (a gateway's page in its place, the connection closed before a byte, the
// answer cut midway, a stall), recording it in the ledger as not answered.
// Thread-safe: under its own mutex.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fakes/http_server.hpp"
#include "sequences/ledger.hpp"

namespace varnelle::sequences {

// The losses of one route of `server`.
class Losses {
 public:
  Losses(testing::FakeServer& server, std::string method, std::string path)
      : server_(server), method_(std::move(method)), path_(std::move(path)) {}
  // The next request is carried out, and its answer then fails as `fate`.
  void lose_next(testing::Fate fate) {
    const std::lock_guard lock(mutex_);
    next_ = fate;
    met_ = false;
    server_.fail_after_work(method_, path_, fate);
  }
  // Every answer goes out whole again.
  void answer_all() {
    const std::lock_guard lock(mutex_);
    next_.reset();
    server_.clear_failures();
  }
  // Whether a request met the loss lose_next() set up.
  bool met() {
    const std::lock_guard lock(mutex_);
    return met_;
  }
  // In the route: the ledger's entry for `request` carried out, answered as
  // `how`, or with its answer lost (not answered: nothing reached the studio).
  Asked carried_out(const std::string& request, const std::string& how) {
    const std::lock_guard lock(mutex_);
    const std::optional<testing::Fate> lost = std::exchange(next_, std::nullopt);
    met_ = met_ || lost.has_value();
    return lost ? Asked{request, false, std::string("lost: ") + testing::fate_name(*lost)} : Asked{request, true, how};
  }

 private:
  testing::FakeServer& server_;
  const std::string method_, path_;
  std::mutex mutex_;
  std::optional<testing::Fate> next_;
  bool met_ = false;
};

}  // namespace varnelle::sequences
