/*
 * Carries out the Store operations twice: through libsecret's blocking calls, and on a map guarded
 * by a mutex. The libsecret side holds no state of its own; each call passes the shared schema and
 * the two attributes, then turns a GError into a result. The in-memory side checks its injected
 * failure before it touches the map, so a failing call changes no item.
 */
#include "platform/keystore.hpp"

#include <libsecret/secret.h>

namespace varnelle::keystore {

namespace {

const SecretSchema* schema() {
  // Items are found by their two attributes whatever schema wrote them.
  static const SecretSchema kSchema = {
      "com.varnelle.app.Key",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes ownership of `error`, which must not be null: the text is copied out before the free, and
// the caller must not use the pointer again.
std::string take_message(GError* error) {
  std::string text = error->message ? error->message : "unknown failure";
  g_error_free(error);
  return text;
}

class SecretService : public Store {
 public:
  ReadResult read(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    // A null secret comes back both on failure and when no item matches, so the error has to be
    // tested first.
    if (error) return {ReadResult::Kind::Failed, take_message(error)};
    if (!secret) return {ReadResult::Kind::NotFound, {}};
    ReadResult found{ReadResult::Kind::Found, secret};
    secret_password_free(secret);
    return found;
  }

  std::optional<std::string> write(const std::string& service, const std::string& account,
                                   const std::string& secret) override {
    GError* error = nullptr;
    // The label is only what a keyring viewer displays, "mail (ann)" for service "mail" and
    // account "ann"; lookups go by the attributes.
    std::string label = service + " (" + account + ")";
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                               "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) return take_message(error);
    return std::nullopt;
  }

  DeleteResult remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) return {DeleteResult::Kind::Failed, take_message(error)};
    // FALSE without an error means that no item matched.
    return {removed ? DeleteResult::Kind::Deleted : DeleteResult::Kind::NotFound, {}};
  }
};

}  // namespace

Store& system() {
  static SecretService store;
  return store;
}

ReadResult MemoryStore::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  // Counted ahead of the failure check, so a read that fails or finds nothing still adds one.
  ++reads_;
  if (failure_) return {ReadResult::Kind::Failed, *failure_};
  auto it = items_.find({service, account});
  if (it == items_.end()) return {ReadResult::Kind::NotFound, {}};
  return {ReadResult::Kind::Found, it->second};
}

std::optional<std::string> MemoryStore::write(const std::string& service, const std::string& account,
                                              const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  items_[{service, account}] = secret;
  return std::nullopt;
}

DeleteResult MemoryStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (failure_) return {DeleteResult::Kind::Failed, *failure_};
  // Keys are unique in the map, so erase returns 1 or 0, read here as deleted or not found.
  return {items_.erase({service, account}) ? DeleteResult::Kind::Deleted : DeleteResult::Kind::NotFound, {}};
}

// Items stay in place while a failure is set; passing none makes them readable again.
void MemoryStore::fail_with(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(description);
}

int MemoryStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace varnelle::keystore
