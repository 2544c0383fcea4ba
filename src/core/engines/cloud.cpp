#include "core/engines/cloud.hpp"

#include "base/utf8.hpp"
#include "core/engines/status.hpp"
#include "platform/pausable.hpp"

namespace varnelle::engines {

Sleeper real_sleeper() { return [](std::chrono::milliseconds d, std::stop_token stop) { pausable::sleep_for(d, stop); }; }

std::string status_words(long status) {
  std::string text = status_text(status);
  if (text == std::to_string(status)) text += " <unknown status code>";
  return text;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t cut = 0;
  for (std::size_t n = 0; n < count && cut < text.size(); ++n) utf8::next(text, cut);
  return std::string(text.substr(0, cut));
}

namespace {

void erase_all(std::string& text, std::string_view part) {
  if (part.empty()) return;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

}  // namespace

std::string without_address(std::string text, const std::string& url) {
  erase_all(text, url);
  const auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    const auto path = url.find('/', scheme + 3);
    erase_all(text, std::string_view(url).substr(0, path));
  }
  return text;
}

}  // namespace varnelle::engines
