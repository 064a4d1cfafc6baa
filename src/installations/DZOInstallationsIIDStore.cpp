/*
 * Reads and deletes what an earlier instance-ID component left behind. The instance ID comes from
 * the public key item found by the bundle identifier tag, but only while the marker property list
 * still holds its creation-time entry. Deletion clears that entry before it removes both key
 * items. The default token is read from its keychain item and unarchived into the local token-info
 * class through a substituted class name. Each operation runs on a utility-QoS global queue and
 * settles a promise, and the instance-ID store hands its shared context to that work rather than
 * the store itself.
 */
#include "installations/DZOInstallationsIIDStore.h"

#include <glib.h>

#include <mutex>

#include "app-configuration/DZOBundleUtil.h"
#include "installations/DZOInstallationsErrorUtil.h"
#include "installations/DZOInstallationsItem.h"
#include "platform-utilities/DUUKeychainUtils.h"
#include "platform/files/Files.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/TaggedJson.h"
#include "platform/resources/PropertyList.h"

using platform::Error;
using platform::Value;
using platform::dispatch::QoS;
using platform::dispatch::Queue;
namespace keychain = platform::keychain;

namespace {

Queue workQueue() { return Queue::global(QoS::Utility); }

// Picks the keychain for one operation: the given store, or else the process default. The store is
// kept alive through holder, so the returned reference is valid only while the caller keeps
// holder.
keychain::Store& keychainOf(const std::shared_ptr<keychain::Store>& given, std::shared_ptr<keychain::Store>& holder) {
  holder = given ? given : keychain::defaultStore();
  return *holder;
}

// ---- the token archive ----

class DZOInstallationsIIDTokenInfo : public platform::SecureCodable {
 public:
  static constexpr const char* kClassName = "DZOInstallationsIIDTokenInfo";
  std::optional<std::string> token;
  std::string className() const override { return kClassName; }
  // Nothing needs to write such an archive.
  void encode(platform::ArchiveEncoder&) const override {}
  // Reads only the token key, and the new object is what the unarchiver hands back.
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder) {
    auto info = std::make_shared<DZOInstallationsIIDTokenInfo>();
    info->token = decoder.decodeString("token");
    return info;
  }
};

}  // namespace

// ---- instance ID ------------------------------------------------------------------------------------------

struct DZOInstallationsIIDStore::Context {
  KeychainRef keychain;  // nullptr: the process's keychain
  std::optional<std::filesystem::path> markerFile;  // empty: the default place, read at each use
  std::optional<std::string> bundleIdentifier;      // empty: the main bundle's

  std::filesystem::path marker() const { return markerFile ? *markerFile : defaultMarkerFile(); }
  std::string bundleID() const {
    return bundleIdentifier ? *bundleIdentifier : DZOBundleUtil::mainBundle()->bundleIdentifier();
  }
};

DZOInstallationsIIDStore::DZOInstallationsIIDStore() : context_(std::make_shared<Context>()) {}

// Each argument lands in a filled optional, so the given path and bundle identifier are always
// used, even when empty. An empty bundle identifier makes existingIID reject and deleteExistingIID
// skip the keychain.
DZOInstallationsIIDStore::DZOInstallationsIIDStore(KeychainRef keychain, std::filesystem::path markerFile,
                                                   std::string bundleIdentifier)
    : context_(std::make_shared<Context>(Context{std::move(keychain), std::move(markerFile),
                                                 std::move(bundleIdentifier)})) {}

std::filesystem::path DZOInstallationsIIDStore::defaultMarkerFile() {
  return platform::files::applicationSupportDirectory() / kDZOInstallationsIIDMarkerFolder /
         kDZOInstallationsIIDMarkerFileName;
}

// Example: 8 bytes are 64 bits, so base64 gives 12 characters, the last of them one '=' padding
// sign, and erasing it leaves 11. The length starts at 20, the SHA-1 digest size, which is the
// room the digest call fills.
std::string DZOInstallationsIIDStore::IIDWithPublicKeyData(const Value::Data& publicKeyData) {
  std::uint8_t digest[20];
  gsize length = sizeof digest;
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(checksum, publicKeyData.data(), static_cast<gssize>(publicKeyData.size()));
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  digest[0] = static_cast<std::uint8_t>((digest[0] & 0x0F) | 0x70);
  std::string text = DZOInstallationsItem::base64URLEncodedStringWithData(digest, 8);
  std::erase(text, '=');
  return text;
}

// An unreadable marker, a missing creation-time entry, an empty bundle identifier, a missing key
// item and an empty result all become the same validation-failure error, so callers treat each one
// as no instance ID.
DZPPromise<std::string> DZOInstallationsIIDStore::existingIID() {
  auto context = context_;
  return DZPPromise<std::string>::run(workQueue(), [context]() -> DZPResolution<std::string> {
    auto noIID = DZPPromiseError(DZPPromiseErrorCodeValidationFailure);
    auto marker = platform::resources::readPropertyListFile(context->marker());
    if (!marker.ok() || !marker->find(kDZOInstallationsIIDCreationTimeKey)) return noIID;
    const std::string bundleID = context->bundleID();
    if (bundleID.empty()) return noIID;
    std::shared_ptr<keychain::Store> holder;
    auto key = keychainOf(context->keychain, holder)
                   .copyMatching({kDZOInstallationsLegacyKeyItemService,
                                  std::string(kDZOInstallationsIIDPublicKeyTagPrefix) + bundleID, std::nullopt});
    if (!key.ok()) return noIID;
    std::string IID = IIDWithPublicKeyData(key.data);
    if (IID.empty()) return noIID;
    return IID;
  });
}

// The marker is handled first. A marker file that exists but cannot be read or rewritten rejects
// before the keychain is touched, while a missing marker file is no error.
DZPPromise<void> DZOInstallationsIIDStore::deleteExistingIID() {
  auto context = context_;
  return DZPPromise<void>::run(workQueue(), [context]() -> DZPResolution<void> {
    const auto markerPath = context->marker();
    if (platform::files::fileExists(markerPath)) {
      auto marker = platform::resources::readPropertyListFile(markerPath);
      if (!marker.ok()) return marker.error();
      // Only the creation-time entry is erased, and the other entries are written back. A marker
      // that is not a dictionary is left as it is.
      if (marker->dict()) {
        marker->dict()->erase(kDZOInstallationsIIDCreationTimeKey);
        auto written = platform::resources::writePropertyListFile(markerPath, *marker);
        if (!written.ok()) return written.error();
      }
    }
    const std::string bundleID = context->bundleID();
    if (bundleID.empty()) return DZPResolution<void>();  // no tag: there are no keys of ours to find
    std::shared_ptr<keychain::Store> holder;
    auto& store = keychainOf(context->keychain, holder);
    // The public key goes first; a failure there leaves the private key in place.
    for (const char* prefix : {kDZOInstallationsIIDPublicKeyTagPrefix, kDZOInstallationsIIDPrivateKeyTagPrefix}) {
      auto removed = store.remove({kDZOInstallationsLegacyKeyItemService, std::string(prefix) + bundleID, std::nullopt});
      // Item-not-found counts as success, so a second deletion, or one after a partial earlier
      // deletion, still resolves.
      if (removed.status != keychain::kStatusSuccess && removed.status != keychain::kStatusItemNotFound) {
        return DZOInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", removed.status);
      }
    }
    return DZPResolution<void>();
  });
}

// ---- default token ------------------------------------------------------------------------------------------

DZOInstallationsIIDTokenStore::DZOInstallationsIIDTokenStore(std::optional<std::string> DZMSenderID)
    : DZOInstallationsIIDTokenStore(std::move(DZMSenderID), nullptr, DZOBundleUtil::mainBundle()->bundleIdentifier()) {}

// The one-argument constructor delegates here with the process keychain and the main bundle's
// identifier, which it reads once when the store is built, whereas the instance-ID store reads it
// at each use.
DZOInstallationsIIDTokenStore::DZOInstallationsIIDTokenStore(std::optional<std::string> DZMSenderID,
                                                             KeychainRef keychain, std::string bundleIdentifier)
    : senderID_(std::move(DZMSenderID)), keychain_(std::move(keychain)), bundleIdentifier_(std::move(bundleIdentifier)) {}

DZPPromise<std::string> DZOInstallationsIIDTokenStore::existingIIDDefaultToken() {
  static std::once_flag registered;
  // The decoder is registered once per process and before any unarchiving, so the first call from
  // any instance makes the class known.
  std::call_once(registered, [] {
    platform::SecureCodingRegistry::shared().add(DZOInstallationsIIDTokenInfo::kClassName,
                                                 &DZOInstallationsIIDTokenInfo::decode);
  });
  // The query is built on the calling thread, and the work captures copies of it and of the
  // keychain reference.
  const keychain::ItemQuery query{platform::format("%@:%@", senderID_, "*"), bundleIdentifier_, std::nullopt};
  return DZPPromise<std::string>::run(
      workQueue(), [query, keychain = keychain_]() -> DZPResolution<std::string> {
        auto data = DUUKeychainUtils::getItemWithQuery(query, keychain);
        if (!data.ok()) return data.error();
        if (!data->has_value()) return DZOInstallationsErrorUtil::corruptedIIDTokenData();
        platform::UnarchiveOptions options;
        // Archives written by the earlier component name their class DZOInstanceIDTokenInfo, and
        // this substitution lets them decode into the local class.
        options.classSubstitutions.emplace("DZOInstanceIDTokenInfo", DZOInstallationsIIDTokenInfo::kClassName);
        const auto& bytes = **data;
        auto info = platform::unarchiveObjectOfClass<DZOInstallationsIIDTokenInfo>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            DZOInstallationsIIDTokenInfo::kClassName, options);
        if (!info.ok()) return info.error();
        // An absent or empty token rejects as corrupted data, which keeps the non-empty promise
        // the header makes.
        if (!(*info)->token || (*info)->token->empty()) return DZOInstallationsErrorUtil::corruptedIIDTokenData();
        return *(*info)->token;
      });
}
