#pragma once
// The installation record that the layers of the installation identity pass between them, and its
// securely archived form in the keychain.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/foundation/TaggedJson.h"

enum DZOInstallationsStatus : std::int64_t {
  DZOInstallationsStatusUnknown = 0,       // not set: an invalid record
  DZOInstallationsStatusUnregistered = 1,  // made locally, not yet known to the service
  DZOInstallationsStatusRegistered = 2,
};

enum DZOInstallationsAuthTokenStatus : std::int64_t {
  DZOInstallationsAuthTokenNoToken = 0,
  DZOInstallationsAuthTokenHasToken = 1,
};

// An auth token as the service handed it out. Its archive keys are its field names.
class DZOInstallationsStoredAuthToken : public platform::SecureCodable {
 public:
  static constexpr const char* kClassName = "DZOInstallationsStoredAuthToken";
  static constexpr std::int64_t kStorageVersion = 1;

  std::int64_t status = DZOInstallationsAuthTokenNoToken;
  std::optional<std::string> token;
  std::optional<double> expirationDate;  // seconds since 1970
  std::int64_t storageVersion = kStorageVersion;

  std::string className() const override { return kClassName; }
  void encode(platform::ArchiveEncoder& encoder) const override;
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder);
  bool operator==(const DZOInstallationsStoredAuthToken& other) const;
};

// The five fields of a record that are kept in the keychain.
class DZOInstallationsStoredItem : public platform::SecureCodable {
 public:
  static constexpr const char* kClassName = "DZOInstallationsStoredItem";
  static constexpr std::int64_t kStorageVersion = 1;

  std::optional<std::string> dazozovaInstallationID;
  std::optional<std::string> refreshToken;
  std::shared_ptr<DZOInstallationsStoredAuthToken> authToken;
  std::int64_t registrationStatus = DZOInstallationsStatusUnknown;
  std::optional<std::string> IIDDefaultToken;
  std::int64_t storageVersion = kStorageVersion;

  std::string className() const override { return kClassName; }
  void encode(platform::ArchiveEncoder& encoder) const override;
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder);
};

// Makes both archive classes known to the shared secure-coding registry; later calls do nothing.
void DZOInstallationsRegisterSecureCodingClasses();

// A value: copying a record copies every field.
class DZOInstallationsItem {
 public:
  DZOInstallationsItem(std::string appID, std::string dazozovaAppName);

  // The key of the keychain record and of its existence marker: the app ID directly followed by the name.
  static std::string identifierWithAppID(std::string_view appID, std::string_view appName);
  std::string identifier() const { return identifierWithAppID(appID_, dazozovaAppName_); }

  // A new installation identifier: 22 characters of URL-safe base64 whose first is one of c, d, e, f.
  static std::string generateFID();
  // The same from given UUID bytes.
  static std::string FIDWithUUIDBytes(const std::array<std::uint8_t, 16>& uuid);
  // Standard base64 with "/" as "_" and "+" as "-"; the "=" padding stays.
  static std::string base64URLEncodedStringWithData(const std::uint8_t* bytes, std::size_t size);

  // Fails with an installations error (code 0) listing every problem found.
  platform::Status isValid() const;

  DZOInstallationsStoredItem storedItem() const;
  void updateWithStoredItem(const DZOInstallationsStoredItem& item);

  const std::string& appID() const { return appID_; }
  const std::string& dazozovaAppName() const { return dazozovaAppName_; }

  std::optional<std::string> dazozovaInstallationID;
  std::optional<std::string> refreshToken;
  DZOInstallationsStoredAuthToken authToken;
  std::int64_t registrationStatus = DZOInstallationsStatusUnknown;
  std::optional<std::string> IIDDefaultToken;

  // Names the record by app and FID; never shows a token.
  std::string description() const;

 private:
  std::string appID_;
  std::string dazozovaAppName_;
};
