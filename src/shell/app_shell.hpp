// The desktop shell as the app builds it: plug-ins, managed state, the setup
// hook and the command dispatcher are registered on a Builder, then run()
// makes the window from the application context and runs the event loop on
// the calling (main) thread until the user quits.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app.hpp"
#include "core/closing.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"

typedef struct _GtkWindow GtkWindow;

namespace varnelle::shell {

// What a plug-in may ask of the running shell. Members marked "main" must be
// called on the main thread; the others from any thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual const AppContext& context() const = 0;
  virtual GtkWindow* window() = 0;  // main
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Runs `task` on the main loop (at once when called there).
  virtual void on_main(std::function<void()> task) = 0;
  // Ends the studio the way the window's close does: the core and the page
  // write what they hold first. Once the page agrees, or has not answered
  // within the close's bound while the core holds nothing only in memory,
  // `ending` runs, and the event loop ends (run() returns) when it answers
  // true; when the page keeps the studio open (a save failed, or the core
  // still holds something only in memory, and the page shows why), or is
  // silent while the core holds something, `kept` runs instead.
  virtual void close(std::function<bool()> ending, std::function<void()> kept) = 0;
  // The program file as it was started (the updater replaces it).
  virtual const std::filesystem::path& program() const = 0;
};

using PluginFactory = std::function<std::unique_ptr<Plugin>(Host&)>;
using SetupHook = std::function<void(App&)>;
// Writes what the core holds only in memory, and answers what stays there,
// each named for the user by its own identity.
using HeldHook = std::function<std::vector<closing::Held>()>;

class Builder {
 public:
  Builder& plugin(PluginFactory factory);
  Builder& state(jobs::Running& running, chain::Chains& chains);
  Builder& setup(SetupHook hook);
  // Runs on the main thread at every close (the window's, a restart's),
  // before the page is asked: the page is told what stays held, and keeps
  // the studio open once for it as for its own refused saves.
  Builder& held(HeldHook hook);
  // Runs on the main thread once the event loop has ended, before the jobs
  // are paused and waited for (the quit's wait).
  Builder& quitting(std::function<void()> hook);
  Builder& commands(commands::Dispatcher& dispatcher);
  // Throws Error::message with the shell's error when it cannot start.
  // Answers whether everything at work ended within the quit's bound: the
  // commands the page sent, and the running jobs and the calls they began
  // (Running::close). False when one was still at work then, and the caller
  // must end the process at once.
  [[nodiscard]] bool run(AppContext context);

 private:
  std::vector<PluginFactory> plugins_;
  jobs::Running* running_ = nullptr;
  chain::Chains* chains_ = nullptr;
  SetupHook setup_;
  HeldHook held_;
  std::function<void()> quitting_;
  commands::Dispatcher* dispatcher_ = nullptr;
};

// Shows `text` in a small message dialog titled `title` and returns once the
// user has closed it; returns at once when no display can be opened. For a
// start that ends before any window is built.
void show_message(const std::string& title, const std::string& text);

// Set in the environment of the studio that a restart starts, while the
// studio that starts it is still quitting.
inline constexpr const char* kRestartVariable = "VARNELLE_RESTART";

}  // namespace varnelle::shell
