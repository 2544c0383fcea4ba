// The key-art frame choice, with the content service's address as a
// parameter so tests can aim it at a fake service; the table sends it to the
// usual one.
#pragma once
#include <string>

#include "commands/dispatcher.hpp"

namespace varnelle::commands {

Reply combine_art_plan(App& app, const Args& args, const std::string& base);

}  // namespace varnelle::commands
