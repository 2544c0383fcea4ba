// The script injected before the page's own: window.__VARNELLE__.
#pragma once
#include <string>

namespace varnelle::shell {

// `media_base` is the local-media address up to the token ("http://127.0.0.1:P/T").
std::string bridge_script(const std::string& media_base, const std::string& version);

}  // namespace varnelle::shell
