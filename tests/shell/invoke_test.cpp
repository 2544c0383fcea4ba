/*
 * Checks how a command name from the page finds its handler and what JSON comes back. The first
 * test sends names through an Invoker that holds one dispatcher command and two echoing plug-ins,
 * so an answer shows which route was taken. The other two call the permission check and the
 * address check directly, without an Invoker. All three walk tables of cases and name the failing
 * case in the message.
 */
#ifdef VARNELLE_SHELL_TESTS
#include "shell/invoke.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_shell.hpp"
#include "shell/allow_list.hpp"
#include "shell/plugins.hpp"

namespace varnelle::shell {
namespace {

// A plug-in group that answers its commands' names.
class EchoPlugin : public Plugin {
 public:
  explicit EchoPlugin(std::string group) : group_(std::move(group)) {}
  std::string_view group() const override { return group_; }
  // Answers before it returns, with the command's own name, so a test can tell that the call got
  // through to the plug-in.
  bool invoke(std::string_view command, const nlohmann::json&, Responder respond) override {
    if (command == "secret") return false;
    respond(ok_answer(std::string(command)));
    return true;
  }

 private:
  std::string group_;
};

TEST(InvokeRouting, OwnCommandsAndGatedPlugins) {
  varnelle::testing::FakeApp fake;
  commands::Dispatcher dispatcher;
  dispatcher.add("ping", commands::Runs::Sync, [](App&, const commands::Args&) -> commands::Reply {
    // The keys are deliberately out of alphabetical order: the expected text {"b":1,"a":2} fails
    // if the reply is sorted on its way out.
    return json::Ordered{{"b", 1}, {"a", 2}};
  });
  Invoker invoker(dispatcher, fake.app);
  invoker.add_plugin(std::make_unique<EchoPlugin>("opener"));
  invoker.add_plugin(std::make_unique<EchoPlugin>("window"));

  struct Case { const char* name; bool ok; std::string json; };
  // Errors are JSON too, hence the quotes inside the raw strings. The window plug-in would echo
  // set_size, so that refusal must come before the plug-in is asked. No shell group is added, yet
  // its case expects the permission message, while tray expects "not found".
  const Case cases[] = {
      {"ping", true, R"({"b":1,"a":2})"},
      {"pong", false, R"("Command pong not found")"},
      {"plugin:opener|open_url", true, R"("open_url")"},
      // Granted, but the group has no such command.
      {"plugin:opener|reveal_item_in_dir", true, R"("reveal_item_in_dir")"},
      {"plugin:window|title", true, R"("title")"},
      {"plugin:window|set_size", false, R"("window.set_size not allowed by the app's permissions")"},
      {"plugin:window|close", false, R"("window.close not allowed by the app's permissions")"},
      {"plugin:shell|execute", false, R"("shell.execute not allowed by the app's permissions")"},
      {"plugin:tray|new", false, R"("Command plugin:tray|new not found")"},
      {"plugin:opener", false, R"("Command plugin:opener not found")"},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so an answer left from the case before cannot pass for this one.
    std::optional<Answer> got;
    invoker.invoke(c.name, nlohmann::json::object(), [&](Answer a) { got = std::move(a); });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ok, c.ok) << c.name;
    EXPECT_EQ(got->json, c.json) << c.name;
  }
}

TEST(InvokeRouting, AllowListGrantsOnlyThePermissionSet) {
  struct Case { const char* group; const char* command; bool allowed; };
  const Case cases[] = {
      {"dialog", "open", true},           {"dialog", "save", false},
      {"opener", "open_url", true},       {"opener", "open_path", false},
      {"notification", "show", true},     {"process", "restart", true},
      {"process", "exit", false},         {"updater", "download_and_install", true},
      {"window", "internal_toggle_maximize", true}, {"window", "set_position", false},
      {"window", "create", false},        {"webview", "create_webview", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_may_call(c.group, c.command), c.allowed) << c.group << "|" << c.command;
}

TEST(InvokeRouting, OpenerOpensHttpsOnly) {
  struct Case { const char* url; bool allowed; };
  const Case cases[] = {
      {"https://aistudio.google.com/apikey", true}, {"http://example.com", false},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"https://", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_may_open(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace varnelle::shell
#endif
