// The app as the end-to-end tests drive it: the real start-up with a
// stand-in page, plus one command that pushes an event from a worker thread
// the way a running job does.
#ifdef VARNELLE_E2E_APP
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
    // The smallest round trip, for the bridge benchmark.
    d.add("e2e_echo", Runs::Sync, [](App&, const Args&) -> Reply { return Reply(); });
  });
}
#endif
