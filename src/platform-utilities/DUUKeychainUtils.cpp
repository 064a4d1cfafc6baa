/*
 * Carries out keychain item reads, writes and removals against the given store or the process's
 * default store, and turns each non-success status into an error in the keychain error domain.
 * setItem reads first and adds only when nothing matches. When the add reports a duplicate, it
 * updates instead. Reads and removals treat a missing item as success.
 */
#include "platform-utilities/DUUKeychainUtils.h"

#include "platform/foundation/Format.h"

using platform::Error;
using platform::Result;
namespace keychain = platform::keychain;

namespace {

// A null reference selects the default store; any non-null store is used as given.
std::shared_ptr<keychain::Store> storeFor(const DUUKeychainUtils::KeychainRef& ref) {
  return ref ? ref : keychain::defaultStore();
}

}  // namespace

Result<std::optional<DUUKeychainUtils::Data>> DUUKeychainUtils::getItemWithQuery(const Query& query,
                                                                                 const KeychainRef& ref) {
  keychain::Outcome outcome = storeFor(ref)->copyMatching(query);
  // Not-found is tested before ok(), so a missing item yields an empty optional rather than an
  // error.
  if (outcome.status == keychain::kStatusItemNotFound) return std::optional<Data>();
  if (!outcome.ok()) return keychainErrorWithFunction("SecItemCopyMatching", outcome.status, outcome.message);
  return std::optional<Data>(std::move(outcome.data));
}

platform::Status DUUKeychainUtils::setItem(const Data& data, const Query& query, const KeychainRef& ref) {
  auto store = storeFor(ref);
  auto existing = getItemWithQuery(query, store);
  if (!existing.ok()) return existing.error();
  // When an item already exists the add is skipped and control falls through to the update below.
  if (!existing->has_value()) {
    keychain::Outcome added = store->add(query, data);
    if (added.ok()) return {};
    // Another process added the item since the lookup: update it instead.
    if (added.status != keychain::kStatusDuplicateItem) {
      return keychainErrorWithFunction("SecItemAdd", added.status, added.message);
    }
  }
  keychain::Outcome updated = store->update(query, data);
  if (!updated.ok()) return keychainErrorWithFunction("SecItemUpdate", updated.status, updated.message);
  return {};
}

platform::Status DUUKeychainUtils::removeItemWithQuery(const Query& query, const KeychainRef& ref) {
  keychain::Outcome outcome = storeFor(ref)->remove(query);
  if (outcome.ok() || outcome.status == keychain::kStatusItemNotFound) return {};
  return keychainErrorWithFunction("SecItemDelete", outcome.status, outcome.message);
}

Error DUUKeychainUtils::keychainErrorWithFunction(std::string_view function, std::int32_t status,
                                                  std::string_view message) {
  platform::Value::Dict info{{platform::kLocalizedFailureReasonKey, platform::format("%@ (%li)", function, status)}};
  if (!message.empty()) info.emplace(platform::kLocalizedDescriptionKey, std::string(message));
  return Error(kDUUKeychainErrorDomain, 0, std::move(info));
}
