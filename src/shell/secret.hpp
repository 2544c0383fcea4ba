// Per-run secrets: the local-media token and the bridge key.
// Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>

namespace varnelle::shell {

// 32 lower-case hex digits from the system's random source; throws
// Error::message when there is none.
std::string random_token();

// Compares a secret in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace varnelle::shell
