// Test support for command groups: dispatch one command through the full
// table and wait for its answer, sync or async.
#pragma once
#include <future>
#include <string>

#include "commands/dispatcher.hpp"

namespace varnelle::testing {

inline commands::Answer call(commands::App& app, const std::string& name, const json::Value& args) {
  static const commands::Dispatcher table = [] {
    commands::Dispatcher d;
    commands::register_all(d);
    return d;
  }();
  std::promise<commands::Answer> promise;
  auto answer = promise.get_future();
  if (!table.dispatch(app, name, args, [&](commands::Answer a) { promise.set_value(std::move(a)); }))
    return {false, json::Value(commands::not_found_text(name)).dump(), {}};
  return answer.get();
}

}  // namespace varnelle::testing
