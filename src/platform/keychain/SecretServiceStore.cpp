// The keychain on the Secret Service (libsecret): one item per (service, account, access group) in the
// default collection, the bytes stored as a binary secret. The calls block on D-Bus, so callers run them
// off the main thread.
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>

#include "platform/keychain/Keychain.h"

namespace platform::keychain {
namespace {

const SecretSchema* schema() {
  // Built once on first call; all three attributes are strings.
  static const SecretSchema s = {
      "com.orvendal.platform.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct HashTable {
  // The table owns both keys and values and frees them with g_free, which matches the g_strdup
  // copies made in attributes.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~HashTable() { g_hash_table_unref(table); }
};

void attributes(const ItemQuery& query, HashTable& out) {
  g_hash_table_insert(out.table, g_strdup("service"), g_strdup(query.service.c_str()));
  g_hash_table_insert(out.table, g_strdup("account"), g_strdup(query.account.c_str()));
  // With no group in the query, no group attribute is sent, so the search is not narrowed to one
  // group.
  if (query.accessGroup) g_hash_table_insert(out.table, g_strdup("accessGroup"), g_strdup(query.accessGroup->c_str()));
}

// Takes ownership of the error and frees it. The message is copied into the Outcome before that. A
// locked keychain maps to kStatusInteractionNotAllowed, any D-Bus error to kStatusNotAvailable,
// and anything else to kStatusIO.
Outcome failure(GError* error) {
  // A call that failed without setting an error still answers kStatusIO, with "unknown failure".
  Outcome outcome{kStatusIO, error ? error->message : "unknown failure", {}};
  if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    outcome.status = kStatusInteractionNotAllowed;
  } else if (error && error->domain == G_DBUS_ERROR) {
    outcome.status = kStatusNotAvailable;
  }
  if (error) g_error_free(error);
  return outcome;
}

SecretValue* secretOf(const Value::Data& data) {
  return secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                          "application/octet-stream");
}

class SecretServiceStore : public Store {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  std::string kind() const override { return "secret-service"; }

  Outcome copyMatching(const ItemQuery& query) override {
    // One mutex per store serialises every call on it, including those that may wait on a prompt.
    std::lock_guard lock(mutex_);
    HashTable attrs;
    attributes(query, attrs);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.table, nullptr, &error);
    if (error) return failure(error);
    // A lookup that finds nothing answers no value and no error.
    if (!value) return Outcome{kStatusItemNotFound, {}, {}};
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // The bytes are copied out before the value is released.
    Outcome outcome{kStatusSuccess, {}, Value::Data(bytes, bytes + size)};
    secret_value_unref(value);
    return outcome;
  }

  Outcome add(const ItemQuery& query, const Value::Data& data) override {
    std::lock_guard lock(mutex_);
    HashTable attrs;
    attributes(query, attrs);
    // The item's label, for example "mail/alice" for service "mail" and account "alice".
    std::string label = query.service + "/" + query.account;
    SecretValue* secret = secretOf(data);
    GError* error = nullptr;
    gboolean stored = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), secret, nullptr, &error);
    // The secret is released whether or not the store succeeded.
    secret_value_unref(secret);
    if (!stored) return failure(error);
    return Outcome{};
  }

  Outcome update(const ItemQuery& query, const Value::Data& data) override {
    std::lock_guard lock(mutex_);
    HashTable attrs;
    attributes(query, attrs);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service_, schema(), attrs.table, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
        nullptr, &error);
    if (error) return failure(error);
    if (!items) return Outcome{kStatusItemNotFound, {}, {}};
    Outcome outcome;
    SecretValue* secret = secretOf(data);
    // The loop stops at the first failure; items updated before it keep the new bytes.
    for (GList* l = items; l && outcome.ok(); l = l->next) {
      if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), secret, nullptr, &error)) outcome = failure(error);
    }
    secret_value_unref(secret);
    g_list_free_full(items, g_object_unref);
    return outcome;
  }

  // remove may prompt for an unlock, while removeIfUnlocked never asks; a matching item left
  // locked then fails at the locked check below.
  Outcome remove(const ItemQuery& query) override { return removeSearching(query, SECRET_SEARCH_UNLOCK); }

  Outcome removeIfUnlocked(const ItemQuery& query) override { return removeSearching(query, SECRET_SEARCH_NONE); }

 private:
  // Unlocking may raise a prompt, and the call then waits until the user answers it.
  Outcome removeSearching(const ItemQuery& query, SecretSearchFlags unlocking) {
    std::lock_guard lock(mutex_);
    HashTable attrs;
    attributes(query, attrs);
    GError* error = nullptr;
    // Clearing by attributes passes over the items of a locked collection, answering "not found" while they
    // stay: the search finds them too, and a locked one is a failure.
    GList* items = secret_service_search_sync(service_, schema(), attrs.table,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | unlocking), nullptr,
                                              &error);
    if (error) return failure(error);
    if (!items) return Outcome{kStatusItemNotFound, {}, {}};
    Outcome outcome;
    for (GList* l = items; l && outcome.ok(); l = l->next) {
      // An item can still be locked here even after an unlock was asked for, and it is then
      // answered as kStatusInteractionNotAllowed instead of being deleted.
      if (secret_item_get_locked(SECRET_ITEM(l->data))) {
        outcome = Outcome{kStatusInteractionNotAllowed, "the keychain item to remove is locked", {}};
      } else if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) {
        outcome = failure(error);
      }
    }
    g_list_free_full(items, g_object_unref);
    return outcome;
  }

  // An owned reference, released in the destructor.
  SecretService* service_;
  std::mutex mutex_;
};

}  // namespace

bool sessionBusAvailable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A non-empty address is enough, and nothing is connected here.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The fallback is the socket under the runtime folder; an empty variable counts as unset.
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus");
}

std::shared_ptr<Store> makeSecretServiceStore() {
  // Without a bus, no D-Bus call is attempted at all.
  if (!sessionBusAvailable()) return nullptr;
  GError* error = nullptr;
  // Opening a session is a real call: it fails when nothing owns the Secret Service name.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    // The error's detail is dropped: nullptr is the only answer for "no Secret Service".
    if (error) g_error_free(error);
    return nullptr;
  }
  // The store takes over the reference returned by secret_service_get_sync.
  return std::make_shared<SecretServiceStore>(service);
}

}  // namespace platform::keychain
