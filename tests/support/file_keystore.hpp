// Test support: a credential store kept in one file, for tests whose studios
// run in processes of their own (the write search): every studio of a case
// finds what an earlier one saved, as the system's keychain outlives a
// studio that crashed, and the search copies the file with the folder it
// lies in. It is written in place, without a flush or a rename, so no write
// of it counts as one of the studio's: the keychain is not the disk that
// fills.
// Thread-safe within one process.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "platform/keystore.hpp"
#include "support/files.hpp"

namespace varnelle::testing {

class FileStore final : public keystore::Store {
 public:
  explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}

  keystore::ReadResult read(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    const Items items = load();
    const auto it = items.find(item(service, account));
    if (it == items.end()) return {keystore::ReadResult::Kind::NotFound, {}};
    return {keystore::ReadResult::Kind::Found, it->second};
  }
  std::optional<std::string> write(const std::string& service, const std::string& account,
                                   const std::string& secret) override {
    std::lock_guard lock(mutex_);
    Items items = load();
    items[item(service, account)] = secret;
    save(items);
    return std::nullopt;
  }
  keystore::DeleteResult remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    Items items = load();
    if (!items.erase(item(service, account))) return {keystore::DeleteResult::Kind::NotFound, {}};
    save(items);
    return {keystore::DeleteResult::Kind::Deleted, {}};
  }

 private:
  using Items = std::map<std::string, std::string>;  // "<service>\n<account>" → secret

  static std::string item(const std::string& service, const std::string& account) { return service + "\n" + account; }
  Items load() const {
    const std::string text = read_text(file_);
    return text.empty() ? Items{} : json::parse(text).get<Items>();
  }
  void save(const Items& items) const { write_text(file_, json::Value(items).dump()); }

  std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace varnelle::testing
