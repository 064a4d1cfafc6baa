#pragma once
// What an earlier instance-ID component of the same family left behind: an RSA key pair in the keychain,
// a marker property list in Application Support and a default token in the keychain. The default app
// reuses that instance ID as its first FID, hands the old token to the service at registration, and
// deletes the key pair and the marker when its installation is deleted.
//
// The platform keychain keeps generic-password items only, so a key item (class key, type RSA, an
// application tag) is kept there as the item of service kDZOInstallationsLegacyKeyItemService whose
// account is the tag. The token item is the item of service "<sender ID>:*" whose account is the bundle
// identifier.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/keychain/Keychain.h"
#include "promises/DZPPromise.h"

inline constexpr const char* kDZOInstallationsLegacyKeyItemService = "com.dazozova.keychain.key.RSA";
inline constexpr const char* kDZOInstallationsIIDPublicKeyTagPrefix = "com.duzeva.iid.keypair.public-";
inline constexpr const char* kDZOInstallationsIIDPrivateKeyTagPrefix = "com.duzeva.iid.keypair.private-";
inline constexpr const char* kDZOInstallationsIIDMarkerFolder = "Duzeva/DazozovaInstanceID";
inline constexpr const char* kDZOInstallationsIIDMarkerFileName = "com.duzeva.iid-keypair.plist";
inline constexpr const char* kDZOInstallationsIIDCreationTimeKey = "|S|cre";

class DZOInstallationsIIDStore {
 public:
  using KeychainRef = std::shared_ptr<platform::keychain::Store>;

  // The process's keychain, the marker under the user's Application Support folder and the main
  // bundle's identifier.
  DZOInstallationsIIDStore();
  // keychain nullptr: the process's keychain, looked up at each operation.
  DZOInstallationsIIDStore(KeychainRef keychain, std::filesystem::path markerFile, std::string bundleIdentifier);

  // Rejected when there is no instance ID.
  DZPPromise<std::string> existingIID();
  DZPPromise<void> deleteExistingIID();

  // The instance ID of a public key: its SHA-1 with the first byte's high nibble 0111, the first 8 bytes
  // in URL-safe base64 without padding (11 characters, the first one of c, d, e, f).
  static std::string IIDWithPublicKeyData(const platform::Value::Data& publicKeyData);
  static std::filesystem::path defaultMarkerFile();

 private:
  struct Context;
  std::shared_ptr<Context> context_;
};

class DZOInstallationsIIDTokenStore {
 public:
  using KeychainRef = std::shared_ptr<platform::keychain::Store>;

  explicit DZOInstallationsIIDTokenStore(std::optional<std::string> DZMSenderID);
  DZOInstallationsIIDTokenStore(std::optional<std::string> DZMSenderID, KeychainRef keychain,
                                std::string bundleIdentifier);

  // The non-empty token of the earlier component's default token item.
  DZPPromise<std::string> existingIIDDefaultToken();

 private:
  std::optional<std::string> senderID_;
  KeychainRef keychain_;
  std::string bundleIdentifier_;
};
