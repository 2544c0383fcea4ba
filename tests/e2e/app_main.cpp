// The app as the end-to-end tests drive it: the real start-up with a
// stand-in page, plus commands that push an event from a worker thread the
// way a running job does, answer raw bytes, and answer a large text late.
#ifdef VARNELLE_E2E_APP
#include <chrono>
#include <thread>

#include "app/run.hpp"

int main() {
  using namespace varnelle::commands;
  using varnelle::App;
  return varnelle::app::run([](Dispatcher& d) {
    d.add("e2e_emit", Runs::Async, [](App& app, const Args& args) -> Reply {
      // The payload goes as JSON text, so its key order reaches the page untouched.
      app.shell.emit(args.get<std::string>("event"), args.get<std::string>("payload"));
      return varnelle::json::Ordered("sent");
    });
    d.add("e2e_bytes", Runs::Async, [](App&, const Args&) -> Reply { return Bytes{0, 1, 127, 128, 255}; });
    // `size` bytes of text after `after_ms`: an answer as large as a long
    // film's transcript, given when the page has been quiet for a while.
    d.add("e2e_large", Runs::Async, [](App&, const Args& args) -> Reply {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.get<std::uint64_t>("after_ms")));
      return varnelle::json::Ordered(std::string(args.get<std::uint64_t>("size"), 'x'));
    });
    // The smallest round trip, for the bridge benchmark.
    d.add("e2e_echo", Runs::Sync, [](App&, const Args&) -> Reply { return Reply(); });
  });
}
#endif
