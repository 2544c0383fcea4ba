// The user's API keys and the publishing sites' passwords, kept in the
// system's credential store (service "com.varnelle.app", account = the id's
// name) and never in a file, a log, an error text or the settings.
// A KeyStore remembers every answer it got for an id (the key, or that none
// is saved) and answers later reads from memory for the rest of the run;
// only set() and remove() change a remembered answer. A read that fails is
// not remembered. A read that began before a write finished never puts the
// older answer back. All calls block on the credential store; thread-safe.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/keystore.hpp"

namespace varnelle::keys {

enum class KeyId { ElevenLabs, AssemblyAi, Gemini, AzureSpeech, HuggingFace, Kiri, Sorella, Tavik, OpenAi };

inline constexpr std::array<KeyId, 9> kAll = {KeyId::ElevenLabs, KeyId::AssemblyAi, KeyId::Gemini,
                                              KeyId::AzureSpeech, KeyId::HuggingFace, KeyId::Kiri,
                                              KeyId::Sorella,    KeyId::Tavik,       KeyId::OpenAi};

inline constexpr const char* kService = "com.varnelle.app";

// The id's serialised name, which is also its account in the store.
std::string_view name(KeyId id);

// A KeyId is its name as a JSON string; any other value is refused.
void read_record(const json::Reader& r, KeyId& out);
void to_json(json::Ordered& j, KeyId id);

class KeyStore {
 public:
  // Items of `store` under `service`; tests give a service of their own.
  explicit KeyStore(keystore::Store& store, std::string service = kService)
      : store_(store), service_(std::move(service)) {}

  keystore::Entry entry(KeyId id);
  // The saved key exactly as stored, or none. Throws Error::keychain.
  std::optional<std::string> get(KeyId id);
  // Saves `key` trimmed of white space; "The key is empty." when nothing is left.
  void set(KeyId id, std::string_view key);
  // Removes the saved key; removing none succeeds.
  void remove(KeyId id);
  // Whether get() finds a key; every failure counts as not set.
  bool is_set(KeyId id);
  // Puts `lookup` (a key, or none) in memory as the answer for `id`.
  void remember(KeyId id, std::optional<std::string> lookup);

 private:
  keystore::Store& store_;
  std::string service_;
  std::mutex seen_mutex_;  // held for one lookup or one insert, never across a store call
  std::map<std::string, std::optional<std::string>, std::less<>> seen_;
  std::array<std::uint64_t, kAll.size()> writes_{};  // remembered writes per id
  // Writes of one id go to the store and to memory in the same order.
  std::array<std::mutex, kAll.size()> write_mutex_;
};

// Whether each key is saved, by the ids' names in byte order.
std::map<std::string, bool> statuses(KeyStore& keys);

// The key store of the running program: the system's credential store and
// the one memory every caller shares.
KeyStore& shared();

inline keystore::Entry entry(KeyId id) { return shared().entry(id); }
inline std::optional<std::string> get(KeyId id) { return shared().get(id); }
inline void set(KeyId id, std::string_view key) { shared().set(id, key); }
inline void remove(KeyId id) { shared().remove(id); }
inline bool is_set(KeyId id) { return shared().is_set(id); }
inline void remember(KeyId id, std::optional<std::string> lookup) { shared().remember(id, std::move(lookup)); }

}  // namespace varnelle::keys
