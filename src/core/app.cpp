/*
 * Binds the shell and the shared state into one handle and reaches the settings through it. The
 * handle stores references, so the objects given to it must outlive it.
 */
#include "core/app.hpp"

#include <cstdio>

#include "core/kinds.hpp"

namespace varnelle {

App::App(Shell& shell, jobs::Running& running, chain::Chains& chains, keys::KeyStore& store)
    : shell(shell), running(running), chains(chains), keys(store) {
  fill_kinds();
}

std::filesystem::path config_dir(App& app) { return app.shell.config_dir(); }

Settings settings(App& app) { return Settings::load(config_dir(app)); }

void allow_media(App& app, const std::filesystem::path& dir) {
  // An empty optional means the folder was accepted; a value is the reason for refusal.
  if (auto refused = app.shell.allow_media(dir)) {
    std::fprintf(stderr, "asset scope: %s\n", refused->c_str());
  }
}

void save_settings(App& app, const Settings& record) {
  allow_media(app, record.library_dir);
  record.save(config_dir(app));
}

}  // namespace varnelle
