// Settings group: saving, deleting, listing and testing the keys.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/engines/accounts/assemblyai.hpp"
#include "core/engines/accounts/azure.hpp"
#include "core/engines/accounts/gemini.hpp"
#include "core/engines/accounts/kiri.hpp"
#include "core/engines/accounts/openai_image.hpp"
#include "core/engines/speech/scribe.hpp"
#include "core/keys.hpp"

namespace varnelle::commands {

namespace {

engines::KeyCheck check(App& app, keys::KeyId id) {
  switch (id) {
    case keys::KeyId::ElevenLabs: return scribe::check_key(app.keys);
    case keys::KeyId::AssemblyAi: return assemblyai::check_key(app.keys);
    case keys::KeyId::Gemini: return gemini::check_key(app.keys);
    case keys::KeyId::AzureSpeech: return azure::check_key(settings(app).azure_region, app.keys);
    case keys::KeyId::Kiri: return kiri::check_key(app.keys);
    case keys::KeyId::OpenAi: return openai_image::check_key(app.keys);
    case keys::KeyId::HuggingFace:
    case keys::KeyId::Sorella:
    case keys::KeyId::Tavik: break;  // no service to ask
  }
  return engines::KeyCheck::Unknown;
}

}  // namespace

void register_keys(Dispatcher& d) {
  d.add("set_key", Runs::Async, [](App& app, const Args& args) -> Reply {
    auto id = args.get<keys::KeyId>("id");
    auto key = args.get<std::string>("key");
    blocking([&] { app.keys.set(id, key); });
    return {};
  });

  d.add("delete_key", Runs::Async, [](App& app, const Args& args) -> Reply {
    auto id = args.get<keys::KeyId>("id");
    blocking([&] { app.keys.remove(id); });
    return {};
  });

  d.add("key_statuses", Runs::Async, [](App& app, const Args&) -> Reply {
    // Sorted by name, whatever the order of the ids.
    std::map<std::string, bool> set;
    blocking([&] {
      for (keys::KeyId id : keys::kAll) set.emplace(keys::name(id), app.keys.is_set(id));
    });
    json::Ordered reply = json::Ordered::object();
    for (const auto& [name, is_set] : set) reply[name] = is_set;
    return reply;
  });

  d.add("check_key", Runs::Async, [](App& app, const Args& args) -> Reply {
    auto id = args.get<keys::KeyId>("id");
    return json::Ordered(check(app, id));
  });
}

}  // namespace varnelle::commands
