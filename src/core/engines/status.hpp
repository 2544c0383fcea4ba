// How an engine's failure messages name an HTTP status: its number and its
// standard reason phrase ("503 Service Unavailable").
#pragma once
#include <string>

namespace varnelle::engines {

// "<status> <reason phrase>", or the number alone for a status without one.
std::string status_text(long status);

}  // namespace varnelle::engines
