// The settings screen's key check, by key id: each service's own check.
#pragma once
#include "core/app.hpp"
#include "core/engines/accounts/key_check.hpp"
#include "core/keys.hpp"

namespace varnelle::accounts {

// Asks the service of `id` whether its saved key works. A key with no
// service to ask is "unknown"; Azure's region comes from the settings.
engines::KeyCheck check_key(App& app, keys::KeyId id);

}  // namespace varnelle::accounts
