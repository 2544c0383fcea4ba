// Testing a saved key: one listing request to the key's service, and the
// verdict. A failed request or a status that proves nothing is "unknown",
// never an error.
#pragma once
#include <initializer_list>
#include <stop_token>
#include <string>

#include "base/json.hpp"

namespace varnelle::engines {

enum class KeyCheck { Valid, Invalid, Unknown };

// "valid", "invalid" or "unknown".
void to_json(json::Ordered& j, KeyCheck verdict);

// GETs `url` with the one header `header: value` and no body. A 2xx status
// is valid, a status in `refusing` (the ones the service answers a refused
// key with) invalid, anything else, or no answer, unknown.
KeyCheck check_with(const std::string& url, const std::string& header, const std::string& value,
                    std::initializer_list<long> refusing, std::stop_token stop = {});

}  // namespace varnelle::engines
