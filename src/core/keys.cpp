/*
 * Reads and writes named keys in a credential store, with a memory of earlier answers in front of
 * it. Reads look in memory first and go to the store without holding the memory's lock, so a slow
 * store does not block other lookups. Writes go to the store first and reach memory only if that
 * worked. A count of writes per id tells a returning read whether its result is already out of
 * date.
 */
#include "core/keys.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace varnelle::keys {

namespace {

// Indexed by the enum's number, so the order must be that of KeyId.
constexpr std::array<const char*, kAll.size()> kNames = {"elevenlabs", "assemblyai", "gemini", "azure_speech",
                                                         "huggingface", "kiri", "sorella", "tavik", "openai"};

std::size_t index(KeyId id) { return static_cast<std::size_t>(id); }

}  // namespace

std::string_view name(KeyId id) { return kNames[index(id)]; }

void read_record(const json::Reader& r, KeyId& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& text = r.value().get_ref<const std::string&>();
  for (KeyId id : kAll) {
    if (name(id) == text) {
      out = id;
      return;
    }
  }
  r.fail(fmt::format("unknown variant `{}`, expected one of `{}`", text, fmt::join(kNames, "`, `")));
}

void to_json(json::Ordered& j, KeyId id) { j = std::string(name(id)); }

keystore::Entry KeyStore::entry(KeyId id) { return keystore::Entry(store_, service_, std::string(name(id))); }

std::optional<std::string> KeyStore::get(KeyId id) {
  std::uint64_t writes_before;
  {
    std::lock_guard lock(seen_mutex_);
    // A remembered absence counts as an answer too: the returned optional may be empty.
    if (auto it = seen_.find(name(id)); it != seen_.end()) return it->second;
    writes_before = writes_[index(id)];
  }
  keystore::ReadResult read = entry(id).read();
  if (read.kind == keystore::ReadResult::Kind::Failed) throw Error::keychain(read.text);
  std::optional<std::string> lookup;
  if (read.kind == keystore::ReadResult::Kind::Found) lookup = std::move(read.text);

  std::lock_guard lock(seen_mutex_);
  // A write that finished while this read was out is newer than what it read.
  if (writes_[index(id)] != writes_before) return seen_.find(name(id))->second;
  seen_.insert_or_assign(std::string(name(id)), lookup);
  return lookup;
}

void KeyStore::set(KeyId id, std::string_view key) {
  std::string trimmed(utf8::trim(key));
  if (trimmed.empty()) throw Error::message("The key is empty.");
  // Held over both the store write and remember(), so two writers of one id cannot leave memory
  // and store with different keys.
  std::lock_guard write_lock(write_mutex_[index(id)]);
  if (auto failure = entry(id).write(trimmed)) throw Error::keychain(*failure);
  remember(id, std::move(trimmed));
}

void KeyStore::remove(KeyId id) {
  std::lock_guard write_lock(write_mutex_[index(id)]);
  keystore::DeleteResult result = entry(id).remove();
  if (result.kind == keystore::DeleteResult::Kind::Failed) throw Error::keychain(result.failure);
  remember(id, std::nullopt);
}

bool KeyStore::is_set(KeyId id) {
  try {
    return get(id).has_value();
  } catch (const Error&) {
    return false;  // a store that cannot answer shows the key as not set
  }
}

std::map<std::string, bool> statuses(KeyStore& keys) {
  std::map<std::string, bool> set;
  for (KeyId id : kAll) set.emplace(name(id), keys.is_set(id));
  return set;
}

void KeyStore::remember(KeyId id, std::optional<std::string> lookup) {
  std::lock_guard lock(seen_mutex_);
  // Raised under the same lock as the insert, so a get() that sees a changed count is sure to find
  // an entry.
  ++writes_[index(id)];
  seen_.insert_or_assign(std::string(name(id)), std::move(lookup));
}

KeyStore& shared() {
  static KeyStore store(keystore::system());
  return store;
}

}  // namespace varnelle::keys
