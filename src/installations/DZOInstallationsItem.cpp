/*
 * Archives the two stored forms of an installation, converts the in-memory record to and from
 * them, mints new FIDs and checks a record's fields. Each archive writes a storage version.
 * Decoding warns on a newer version but still reads the keys it knows, and it yields nullptr on
 * any decoder error. The auth token is archived as a nested object, and
 * DZOInstallationsRegisterSecureCodingClasses registers both decoders once per process. storedItem
 * and updateWithStoredItem carry the FID, refresh token, auth token, registration status and
 * default token across, while the app ID and app name stay with the record.
 */
#include "installations/DZOInstallationsItem.h"

#include <mutex>
#include <vector>

#include "app-configuration/DZOLogger.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Format.h"
#include "platform/process/Uuid.h"

namespace {

// An absent value writes no key at all, rather than an empty string.
void encodeOptionalString(platform::ArchiveEncoder& encoder, std::string_view key, const std::optional<std::string>& s) {
  if (s) encoder.encodeString(key, *s);
}

}  // namespace

// ---- auth token ---------------------------------------------------------------------------------------

void DZOInstallationsStoredAuthToken::encode(platform::ArchiveEncoder& encoder) const {
  encoder.encodeInt64("status", status);
  encodeOptionalString(encoder, "token", token);
  if (expirationDate) encoder.encodeDate("expirationDate", *expirationDate);
  encoder.encodeInt64("storageVersion", storageVersion);
}

std::shared_ptr<platform::SecureCodable> DZOInstallationsStoredAuthToken::decode(platform::ArchiveDecoder& decoder) {
  auto token = std::make_shared<DZOInstallationsStoredAuthToken>();
  const std::int64_t version = decoder.decodeInt64("storageVersion");
  // Only a newer version is reported; an older or equal version decodes the same keys without
  // notice.
  if (version > kStorageVersion) {
    DZOLogAtWarningLevel(kDZOLoggerServiceInstallations, "I-DZI004000",
                         "DZOInstallationsStoredAuthToken was encoded by a newer coder version %ld. Current coder "
                         "version is %ld. Some auth token data may be lost.",
                         static_cast<long>(version), static_cast<long>(kStorageVersion));
  }
  token->status = decoder.decodeInt64("status");
  token->token = decoder.decodeString("token");
  token->expirationDate = decoder.decodeDate("expirationDate");
  if (decoder.error()) return nullptr;
  return token;
}

// storageVersion takes no part in equality, so tokens that differ only in it compare equal.
bool DZOInstallationsStoredAuthToken::operator==(const DZOInstallationsStoredAuthToken& other) const {
  return status == other.status && token == other.token && expirationDate == other.expirationDate;
}

// ---- stored item --------------------------------------------------------------------------------------

void DZOInstallationsStoredItem::encode(platform::ArchiveEncoder& encoder) const {
  encodeOptionalString(encoder, "dazozovaInstallationID", dazozovaInstallationID);
  encodeOptionalString(encoder, "refreshToken", refreshToken);
  if (authToken) encoder.encodeObject("authToken", *authToken);
  encoder.encodeInt64("registrationStatus", registrationStatus);
  encodeOptionalString(encoder, "IIDDefaultToken", IIDDefaultToken);
  encoder.encodeInt64("storageVersion", storageVersion);
}

std::shared_ptr<platform::SecureCodable> DZOInstallationsStoredItem::decode(platform::ArchiveDecoder& decoder) {
  auto item = std::make_shared<DZOInstallationsStoredItem>();
  const std::int64_t version = decoder.decodeInt64("storageVersion");
  if (version > kStorageVersion) {
    DZOLogAtWarningLevel(kDZOLoggerServiceInstallations, "I-DZI003000",
                         "DZOInstallationsStoredItem was encoded by a newer coder version %ld. Current coder version "
                         "is %ld. Some installation data may be lost.",
                         static_cast<long>(version), static_cast<long>(kStorageVersion));
  }
  item->dazozovaInstallationID = decoder.decodeString("dazozovaInstallationID");
  item->refreshToken = decoder.decodeString("refreshToken");
  item->authToken = decoder.decodeObjectOfClass<DZOInstallationsStoredAuthToken>(
      "authToken", DZOInstallationsStoredAuthToken::kClassName);
  item->registrationStatus = decoder.decodeInt64("registrationStatus");
  item->IIDDefaultToken = decoder.decodeString("IIDDefaultToken");
  if (decoder.error()) return nullptr;
  return item;
}

void DZOInstallationsRegisterSecureCodingClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& registry = platform::SecureCodingRegistry::shared();
    registry.add(DZOInstallationsStoredAuthToken::kClassName, &DZOInstallationsStoredAuthToken::decode);
    registry.add(DZOInstallationsStoredItem::kClassName, &DZOInstallationsStoredItem::decode);
  });
}

// ---- record -------------------------------------------------------------------------------------------

DZOInstallationsItem::DZOInstallationsItem(std::string appID, std::string dazozovaAppName)
    : appID_(std::move(appID)), dazozovaAppName_(std::move(dazozovaAppName)) {}

// This is plain concatenation with no separator: app ID "1:a" and name "b" give "1:ab".
std::string DZOInstallationsItem::identifierWithAppID(std::string_view appID, std::string_view appName) {
  return std::string(appID) + std::string(appName);
}

// Only '/' and '+' are replaced and the '=' padding stays, so callers strip it or cut the text.
std::string DZOInstallationsItem::base64URLEncodedStringWithData(const std::uint8_t* bytes, std::size_t size) {
  std::string text = platform::base64Encode(bytes, size);
  for (char& c : text) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  return text;
}

// 17 bytes are 136 bits, which base64 turns into 24 characters. Keeping 22 characters keeps 132
// bits and drops the padding and the low 4 bits of the last byte, uuid[15]. Those 4 bits still
// appear, because the prefix byte takes its low nibble from uuid[15].
std::string DZOInstallationsItem::FIDWithUUIDBytes(const std::array<std::uint8_t, 16>& uuid) {
  // The prefix 0b0111 in the high nibble makes the first base64 character one of c, d, e, f.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(17);
  bytes.push_back(static_cast<std::uint8_t>((uuid[15] & 0x0F) | 0x70));
  bytes.insert(bytes.end(), uuid.begin(), uuid.end());
  return base64URLEncodedStringWithData(bytes.data(), bytes.size()).substr(0, 22);
}

std::string DZOInstallationsItem::generateFID() { return FIDWithUUIDBytes(platform::process::makeUuidBytes()); }

// Collects every problem rather than stopping at the first, and returns them joined by ", " in one
// unknown-code error; an empty status means the record passed. Tokens and expiry are required only
// of a registered record, and an unknown status fails in any case.
platform::Status DZOInstallationsItem::isValid() const {
  std::vector<std::string> problems;
  if (appID_.empty()) problems.emplace_back("`appID` must not be empty");
  if (dazozovaAppName_.empty()) problems.emplace_back("`dazozovaAppName` must not be empty");
  if (!dazozovaInstallationID || dazozovaInstallationID->empty()) {
    problems.emplace_back("`dazozovaInstallationID` must not be empty");
  }
  if (registrationStatus == DZOInstallationsStatusUnknown) problems.emplace_back("invalid `registrationStatus`");
  if (registrationStatus == DZOInstallationsStatusRegistered) {
    if (!refreshToken) problems.emplace_back("registered installation must have non-empty `refreshToken`");
    if (!authToken.token) problems.emplace_back("registered installation must have non-empty `authToken.token`");
    if (!authToken.expirationDate) {
      problems.emplace_back("registered installation must have non-empty `authToken.expirationDate`");
    }
  }
  if (problems.empty()) return {};
  std::string joined;
  for (const auto& problem : problems) joined += (joined.empty() ? "" : ", ") + problem;
  return DZOInstallationsErrorUtil::installationsErrorWithCode(
      DZOInstallationsErrorCodeUnknown, platform::format("DZOInstallationsItem validation errors: %@", joined),
      std::nullopt);
}

// The auth token is copied into a new object, so the stored form always carries one and later
// changes to the record do not reach it.
DZOInstallationsStoredItem DZOInstallationsItem::storedItem() const {
  DZOInstallationsStoredItem item;
  item.dazozovaInstallationID = dazozovaInstallationID;
  item.refreshToken = refreshToken;
  item.authToken = std::make_shared<DZOInstallationsStoredAuthToken>(authToken);
  item.registrationStatus = registrationStatus;
  item.IIDDefaultToken = IIDDefaultToken;
  return item;
}

void DZOInstallationsItem::updateWithStoredItem(const DZOInstallationsStoredItem& item) {
  dazozovaInstallationID = item.dazozovaInstallationID;
  refreshToken = item.refreshToken;
  // A stored item without an auth token resets the record's token to the default instead of
  // keeping the previous one.
  authToken = item.authToken ? *item.authToken : DZOInstallationsStoredAuthToken();
  registrationStatus = item.registrationStatus;
  IIDDefaultToken = item.IIDDefaultToken;
}

std::string DZOInstallationsItem::description() const {
  return platform::format("<DZOInstallationsItem appID: %@, appName: %@, FID: %@, registrationStatus: %ld>", appID_,
                          dazozovaAppName_, dazozovaInstallationID, static_cast<long>(registrationStatus));
}
