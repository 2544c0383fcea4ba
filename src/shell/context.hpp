// The application context: who the app is, its one window, where the page
// comes from, where the updater looks and which of the shell's own commands
// the page may call. Values only, made once before the shell starts.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "shell/assets.hpp"

namespace varnelle::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Varnelle";
  int width = 1440, height = 900;
  int min_width = 1100, min_height = 720;
  std::uint32_t background = 0x08090c;  // opaque, the page's --bg-app
};

struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign public key file
};

struct AppContext {
  std::string product_name = "Varnelle";
  std::string identifier = "com.varnelle.app";
  std::string version = "0.2.0";
  WindowConfig window;
  std::span<const EmbeddedAsset> assets;
  // While developing: the page from the Vite server instead of the map.
  std::string dev_url;
  UpdaterConfig updater;
};

// The context of this build; `dev_url` comes from VARNELLE_DEV_URL.
AppContext app_context();

}  // namespace varnelle::shell
