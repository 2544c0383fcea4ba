// A JSON array joined from elements already written as compact text, for
// listings that write their elements side by side or keep them written.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace varnelle::json {

// What compact() gives for the array of the values themselves.
std::string array_text(const std::vector<std::string_view>& values);

}  // namespace varnelle::json
