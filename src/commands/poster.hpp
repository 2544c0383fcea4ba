// The Poster screen's drawing, with the provider's address as a parameter so
// tests can aim it at a fake service; the table sends it to the public one.
#pragma once
#include <string>

#include "commands/dispatcher.hpp"

namespace varnelle::commands {

Reply poster_draw(App& app, const Args& args, const std::string& base);

}  // namespace varnelle::commands
