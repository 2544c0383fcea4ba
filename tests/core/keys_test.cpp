/*
 * Checks that KeyStore remembers one answer for each key, be it a text or an absence, and goes to
 * the keystore behind it only when it has none. MemoryStore plays that keystore, counts its reads
 * and can be told to fail, so the tests can change it behind KeyStore's back and see which side
 * answered. The last two tests set reads against writes on several threads, the first with a store
 * that holds a read open while the key changes.
 */
#include <gtest/gtest.h>
#include <condition_variable>
#include <thread>

#include "base/error.hpp"
#include "core/keys.hpp"
#include "support/error_text.hpp"

namespace varnelle::keys {
namespace {

using keystore::MemoryStore;
using testing::error_text;

TEST(Keys, RemembersEveryAnswerAndAsksTheStoreOnce) {
  MemoryStore store;
  KeyStore keys(store);
  store.write(kService, "gemini", "  stored elsewhere ");

  EXPECT_EQ(keys.get(KeyId::Gemini), "  stored elsewhere ") << "read back exactly as stored";
  EXPECT_EQ(keys.get(KeyId::Kiri), std::nullopt);
  // These two changes bypass KeyStore. A second look at the store would show both, so the
  // unchanged answers below must come from memory.
  store.write(kService, "kiri", "added outside");
  store.remove(kService, "gemini");
  EXPECT_EQ(keys.get(KeyId::Gemini), "  stored elsewhere ");
  EXPECT_EQ(keys.get(KeyId::Kiri), std::nullopt) << "a remembered absence holds for the run";
  EXPECT_FALSE(keys.is_set(KeyId::Kiri));
  // One read for each of the two keys. The calls to is_set and the repeated gets add none, and
  // neither does the get after set, which fills the memory itself.
  EXPECT_EQ(store.reads(), 2);

  keys.set(KeyId::Kiri, "now");
  EXPECT_EQ(keys.get(KeyId::Kiri), "now");
  EXPECT_EQ(store.reads(), 2);
}

TEST(Keys, SetTrimsUnicodeWhiteSpaceAndRefusesBlanks) {
  MemoryStore store;
  KeyStore keys(store);
  // The no-break space and the ideographic space must go along with the tab and newline, while the
  // space inside the key stays.
  keys.set(KeyId::OpenAi, "\t\u00A0 sk-abc def\u3000\n");
  EXPECT_EQ(store.read(kService, "openai").text, "sk-abc def");
  EXPECT_EQ(keys.get(KeyId::OpenAi), "sk-abc def");

  for (const char* blank : {"", "   ", "\u2003\n\t"}) {
    EXPECT_EQ(error_text([&] { keys.set(KeyId::OpenAi, blank); }), "The key is empty.");
  }
  // A refused blank touches neither the store nor the memory.
  EXPECT_EQ(store.read(kService, "openai").text, "sk-abc def");
  EXPECT_EQ(keys.get(KeyId::OpenAi), "sk-abc def");
}

TEST(Keys, RemoveSucceedsWithoutAnItemAndIsRemembered) {
  MemoryStore store;
  KeyStore keys(store);
  keys.set(KeyId::Tavik, "pw");
  keys.remove(KeyId::Tavik);
  keys.remove(KeyId::Tavik);
  // This key was never set or read, yet removing it records its absence, so the get below needs no
  // read.
  keys.remove(KeyId::Sorella);
  EXPECT_EQ(store.read(kService, "tavik").kind, keystore::ReadResult::Kind::NotFound);
  EXPECT_EQ(keys.get(KeyId::Tavik), std::nullopt);
  EXPECT_EQ(keys.get(KeyId::Sorella), std::nullopt);
  EXPECT_EQ(store.reads(), 1) << "only the direct look above asked the store";
}

TEST(Keys, StoreFailuresAreKeychainErrorsAndNotRemembered) {
  MemoryStore store;
  KeyStore keys(store);
  keys.set(KeyId::Gemini, "kept");
  store.fail_with("the keyring is locked");

  EXPECT_EQ(error_text([&] { keys.get(KeyId::AssemblyAi); }), "keychain: the keyring is locked");
  // Where get throws, is_set answers false when the store cannot be read.
  EXPECT_FALSE(keys.is_set(KeyId::AssemblyAi));
  EXPECT_EQ(error_text([&] { keys.set(KeyId::Gemini, "other"); }), "keychain: the keyring is locked");
  EXPECT_EQ(error_text([&] { keys.remove(KeyId::Gemini); }), "keychain: the keyring is locked");
  EXPECT_EQ(keys.get(KeyId::Gemini), "kept") << "a failed write leaves the memory as it was";

  // Ends the failures, so the next get reaches the store again.
  store.fail_with(std::nullopt);
  store.write(kService, "assemblyai", "found later");
  EXPECT_EQ(keys.get(KeyId::AssemblyAi), "found later") << "the failed read was not remembered";
}

TEST(Keys, IdsAreTheirNames) {
  std::vector<std::string> names;
  for (KeyId id : kAll) names.emplace_back(name(id));
  EXPECT_EQ(names, (std::vector<std::string>{"elevenlabs", "assemblyai", "gemini", "azure_speech", "huggingface",
                                             "kiri", "sorella", "tavik", "openai"}));
  EXPECT_EQ(json::read<KeyId>("\"azure_speech\""), KeyId::AzureSpeech);
  EXPECT_EQ(json::Ordered(KeyId::OpenAi).dump(), "\"openai\"");
  // Names must match exactly: a capital letter, an empty text, a number and null are all refused.
  for (const char* bad : {"\"Gemini\"", "\"\"", "3", "null"}) EXPECT_THROW(json::read<KeyId>(bad), Error) << bad;
}

// A store whose reads stop, once they have their answer, until released:
// a read that began before a write then finishes after it.
class HeldReads : public MemoryStore {
 public:
  keystore::ReadResult read(const std::string& service, const std::string& account) override {
    // Taken before the wait, so a held read carries the value from before the write.
    auto result = MemoryStore::read(service, account);
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    // Once released, the flag stays set and later reads pass straight through.
    changed_.wait(lock, [&] { return released_; });
    return result;
  }
  // On return the reader already holds its answer, so a write made now is sure to come after it.
  void wait_for_read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reading_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

TEST(ConcurrentKeys, AReadThatRacesAWriteNeverBringsBackTheOldKey) {
  for (bool deleting : {false, true}) {
    HeldReads store;
    KeyStore keys(store);
    store.write(kService, "elevenlabs", "old");

    std::optional<std::string> read;
    std::thread reader([&] { read = keys.get(KeyId::ElevenLabs); });
    store.wait_for_read();
    // Runs while the read is still held. If get kept a lock that set or remove needs during its
    // read, this would wait forever, as release comes only afterwards.
    if (deleting)
      keys.remove(KeyId::ElevenLabs);
    else
      keys.set(KeyId::ElevenLabs, "new");
    store.release();
    reader.join();

    auto now = deleting ? std::nullopt : std::optional<std::string>("new");
    // The late reader must return the new state too, and the next get shows that the old answer
    // was not put into memory over it.
    EXPECT_EQ(read, now);
    EXPECT_EQ(keys.get(KeyId::ElevenLabs), now);
  }
}

TEST(ConcurrentKeys, ManyReadersAndWritersAgreeAtTheEnd) {
  MemoryStore store;
  KeyStore keys(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The four odd threads write and the four even ones read. Each written text is unique, so
        // a memory left one write behind the store would show.
        if (t % 2) keys.set(KeyId::Gemini, "k" + std::to_string(t) + "-" + std::to_string(i));
        else keys.is_set(KeyId::Gemini);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which write comes last is not fixed, so the test asks only that memory and store agree.
  EXPECT_EQ(keys.get(KeyId::Gemini), store.read(kService, "gemini").text);
}

}  // namespace
}  // namespace varnelle::keys
