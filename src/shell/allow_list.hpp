// Which of the shell's own commands the page may call ("plugin:<group>|<cmd>").
// The app's own commands need no entry: all of them are callable.
#pragma once
#include <string_view>

namespace varnelle::shell {

bool page_may_call(std::string_view group, std::string_view command);

}  // namespace varnelle::shell
