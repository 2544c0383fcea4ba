// Test support for command groups: dispatch one command through the full
// table and wait for its answer, sync or async; and the test library with
// commands to call on it.
#pragma once
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "commands/dispatcher.hpp"
#include "support/library.hpp"

namespace varnelle::testing {

inline commands::Answer call(App& app, const std::string& name, json::Value args) {
  static const commands::Dispatcher table = [] {
    commands::Dispatcher d;
    commands::register_all(d);
    return d;
  }();
  std::promise<commands::Answer> promise;
  auto answer = promise.get_future();
  if (!table.dispatch(app, name, std::move(args), [&](commands::Answer a) { promise.set_value(std::move(a)); }))
    return {false, json::Value(commands::not_found_text(name)).dump(), {}};
  return answer.get();
}

struct LibraryApp : Library {
  using Library::Library;

  // The reply of a command that must succeed.
  json::Value ok(const std::string& name, const json::Value& args = json::Value::object()) {
    auto a = call(fake.app, name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return json::parse(a.json);
  }
  // The error text of a command that must fail.
  std::string error(const std::string& name, const json::Value& args) {
    auto a = call(fake.app, name, args);
    EXPECT_FALSE(a.ok) << name << " answered " << a.json;
    return a.ok ? a.json : json::parse(a.json).get<std::string>();
  }
};

}  // namespace varnelle::testing
