// The credential store, narrowed to what the key store needs: one secret per
// (service, account) that can be read, written (created or replaced) and
// deleted. Failures carry the store's own description; the secret itself is
// never part of one.
// On Linux: the Secret Service (libsecret). MemoryStore serves tests of the
// code above it. Both are thread-safe.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace varnelle::keystore {

struct ReadResult {
  enum class Kind { Found, NotFound, Failed };
  Kind kind;
  std::string text;  // the secret when found, the store's description when failed
};

struct DeleteResult {
  enum class Kind { Deleted, NotFound, Failed };
  Kind kind;
  std::string failure;  // the store's description when failed
};

class Store {
 public:
  virtual ~Store() = default;
  virtual ReadResult read(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its secret; the store's description of a failure, if any.
  virtual std::optional<std::string> write(const std::string& service, const std::string& account,
                                           const std::string& secret) = 0;
  virtual DeleteResult remove(const std::string& service, const std::string& account) = 0;
};

// One item of a store, by service and account.
class Entry {
 public:
  Entry(Store& store, std::string service, std::string account)
      : store_(&store), service_(std::move(service)), account_(std::move(account)) {}
  ReadResult read() const { return store_->read(service_, account_); }
  std::optional<std::string> write(const std::string& secret) const { return store_->write(service_, account_, secret); }
  DeleteResult remove() const { return store_->remove(service_, account_); }

 private:
  Store* store_;
  std::string service_;
  std::string account_;
};

// The system's credential store: the Secret Service's default collection,
// items with the attributes "service" and "account".
Store& system();

// Items in memory. fail_with() makes every later call fail with that
// description (none: work again); reads() counts the reads asked of it.
class MemoryStore : public Store {
 public:
  ReadResult read(const std::string& service, const std::string& account) override;
  std::optional<std::string> write(const std::string& service, const std::string& account,
                                   const std::string& secret) override;
  DeleteResult remove(const std::string& service, const std::string& account) override;

  void fail_with(std::optional<std::string> description);
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> failure_;
  int reads_ = 0;
};

}  // namespace varnelle::keystore
