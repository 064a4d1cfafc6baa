#pragma once
// The item calls of the keychain with the keychain's result rules: a missing item is not an error when
// reading or removing, a write updates the existing item instead of adding a second one, and every other
// status becomes an error naming the failed call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/keychain/Keychain.h"

inline constexpr const char* kDUUKeychainErrorDomain = "com.duu.keychain.ErrorDomain";

class DUUKeychainUtils {
 public:
  using Data = platform::Value::Data;
  using Query = platform::keychain::ItemQuery;
  // The keychain to use; nullptr: the process's keychain.
  using KeychainRef = std::shared_ptr<platform::keychain::Store>;

  // The bytes of the matching item; nullopt, without an error, when there is none.
  static platform::Result<std::optional<Data>> getItemWithQuery(const Query& query, const KeychainRef& keychain = nullptr);
  static platform::Status setItem(const Data& data, const Query& query, const KeychainRef& keychain = nullptr);
  // Removing an item that does not exist succeeds.
  static platform::Status removeItemWithQuery(const Query& query, const KeychainRef& keychain = nullptr);

  // Code 0, failure reason "<function> (<status>)"; the store's own words, if any, as the description.
  static platform::Error keychainErrorWithFunction(std::string_view function, std::int32_t status,
                                                   std::string_view message = {});
};
