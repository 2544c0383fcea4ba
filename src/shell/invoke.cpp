#include "shell/invoke.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shell/allow_list.hpp"

namespace varnelle::shell {

Answer ok_answer(const nlohmann::json& value) {
  return {true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt};
}

Answer error_answer(std::string_view text) {
  return {false, nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          std::nullopt};
}

void Invoker::invoke(const std::string& name, nlohmann::json args, Responder respond,
                     std::optional<std::uint64_t> call) {
  const std::string_view kPrefix = "plugin:";
  std::string not_found = commands::not_found_text(name);
  try {
    // Arguments are named; anything else carries none, as the dispatcher reads it.
    if (!args.is_object()) args = nlohmann::json::object();
    // The dispatcher holds its commands' arguments to the JSON layer's depth
    // before a body runs; a plug-in's command reads them without it, so they
    // are held to it here, before anything may copy, compare or write them.
    if (!name.starts_with(kPrefix)) {
      if (!dispatcher_.dispatch(app_, name, std::move(args), respond, call)) respond(error_answer(not_found));
      return;
    }
    if (auto refusal = commands::too_deep_args(name, args)) return respond(error_answer(*refusal));
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return respond(error_answer(not_found));
    std::string_view group = rest.substr(0, bar), command = rest.substr(bar + 1);
    if (!page_may_call(group, command))
      return respond(error_answer(fmt::format("{}.{} not allowed by the app's permissions", group, command)));
    for (auto& plugin : plugins_)
      if (plugin->group() == group) {
        if (!plugin->invoke(command, args, respond)) respond(error_answer(not_found));
        return;
      }
    respond(error_answer(not_found));
  } catch (...) {
    // Whatever escaped a handler still answers the page, with its text.
    respond(error_answer(to_error(std::current_exception()).text()));
  }
}

}  // namespace varnelle::shell
