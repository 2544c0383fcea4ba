#include "core/translate/replies.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"

namespace varnelle::translate {

std::string reply_name(std::string_view what, const translator::TranslatorChoice& engine,
                       const translator::Request& request) {
  json::Value asked = json::Value::object();
  translator::to_json(asked["engine"], engine);
  asked["request"] = json::Value(json::Ordered(request));
  return fmt::format("{}-{}.json", what, paid::key_of(asked));
}

void keep_reply(const paid::Shelf& shelf, const std::string& name, std::string reply, std::string_view what,
                std::string_view next) {
  try {
    shelf.keep(name, std::move(reply));
  } catch (const Error& e) {
    throw Error::io(fmt::format("{} could not be saved, so it is held and is not paid for again: free some space "
                                "and {} before quitting the studio. The disk said: {}",
                                what, next, e.text()));
  }
}

}  // namespace varnelle::translate
