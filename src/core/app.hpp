// The application handle every command body and every job start receives:
// the shell port and the process-wide state the shell manages, and the few
// things every user of the handle asks of it.
#pragma once
#include <filesystem>

#include "core/chain/chains.hpp"
#include "core/jobs/running.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"

namespace varnelle {

struct App {
  // Also fills the part loop's table of job kinds (core/kinds.hpp), so every
  // job started through the handle finds its kind.
  App(Shell& shell, jobs::Running& running, chain::Chains& chains, keys::KeyStore& store = keys::shared());

  Shell& shell;
  jobs::Running& running;
  chain::Chains& chains;
  keys::KeyStore& keys;
};

// The application's configuration folder; Error::message when the shell
// cannot find it. Creates nothing.
std::filesystem::path config_dir(App& app);

// The settings, loaded afresh from the configuration folder.
Settings settings(App& app);

// Opens `dir`, recursively, to the page's local-media scope. A refusal is
// printed as "asset scope: {}" on standard error and the caller goes on.
void allow_media(App& app, const std::filesystem::path& dir);

// Saves the settings in the configuration folder. Their library folder is
// opened to the page's media first, whether or not the save succeeds, so a
// new library folder can be served at once.
void save_settings(App& app, const Settings& record);

}  // namespace varnelle
