// The earlier instance ID: derived from the public key exactly as python's hashlib and base64 derive it,
// found only with its marker, migrated by the default app alone, and deleted with the installation.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "InstallationsTestSupport.h"
#include "installations/DZOInstallationsErrorUtil.h"

namespace {

using namespace installationstest;
using testsupport::HttpResponse;
namespace keychain = platform::keychain;

constexpr const char* kBundleID = "com.example.app";
const platform::Value::Data kPublicKey = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc3, 0x5e, 0x7f};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string hex(const platform::Value::Data& data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto b : data) (text += digits[b >> 4]) += digits[b & 0x0F];
  return text;
}

// Writes the marker as the earlier component did, with python's plistlib; keys: "|S|cre" and others.
void writeMarker(const std::string& path, bool withCreationTime) {
  const std::string entries = std::string(withCreationTime ? "'|S|cre': '1600000000'," : "") + "'other': 5";
  ASSERT_EQ(run("python3 -c \"import plistlib, os; os.makedirs(os.path.dirname('" + path +
                "'), exist_ok=True); plistlib.dump({" + entries + "}, open('" + path + "', 'wb'))\" && echo ok"),
            "ok");
}

std::string markerKeys(const std::string& path) {
  return run("python3 -c \"import plistlib; print(','.join(sorted(plistlib.load(open('" + path + "', 'rb')))))\"");
}

struct LegacyFixture : ServiceFixture {
  explicit LegacyFixture(std::string appName = "__DZOAPP_DEFAULT") : ServiceFixture(std::move(appName)) {}
  std::string markerPath() const { return xdg.dataHome() + "/iid.plist"; }
  keychain::ItemQuery keyQuery(const char* prefix) const {
    return {kDZOInstallationsLegacyKeyItemService, std::string(prefix) + kBundleID, std::nullopt};
  }
  void addLegacyItems(const std::string& token = "legacy-default-token") {
    writeMarker(markerPath(), true);
    ASSERT_TRUE(keychain->add(keyQuery(kDZOInstallationsIIDPublicKeyTagPrefix), kPublicKey).ok());
    ASSERT_TRUE(keychain->add(keyQuery(kDZOInstallationsIIDPrivateKeyTagPrefix), {1, 2, 3}).ok());
    const std::string archive = R"({"$archiver":"DUUSecureArchive","$version":1,"$root":{"$class":"DZOInstanceIDTokenInfo","$fields":{"token":")" +
                                token + R"("}}})";
    ASSERT_TRUE(keychain->add({"1234:*", kBundleID, std::nullopt}, platform::Value::Data(archive.begin(), archive.end())).ok());
  }
  DZOInstallationsIIDStore IIDStore() const { return DZOInstallationsIIDStore(keychain, markerPath(), kBundleID); }
};

TEST(InstallationsLegacyIID, TheIDIsDerivedFromThePublicKeyAlone) {
  const std::string expected =
      run("python3 -c \"import hashlib, base64; d = bytearray(hashlib.sha1(bytes.fromhex('" + hex(kPublicKey) +
          "')).digest()); d[0] = (d[0] & 0x0F) | 0x70; print(base64.urlsafe_b64encode(bytes(d[:8])).decode().rstrip('='))\"");
  ASSERT_EQ(expected.size(), 11u);
  EXPECT_EQ(DZOInstallationsIIDStore::IIDWithPublicKeyData(kPublicKey), expected);
  EXPECT_NE(std::string("cdef").find(expected.front()), std::string::npos);

  LegacyFixture fixture;
  auto store = fixture.IIDStore();
  EXPECT_FALSE(await(store.existingIID()).ok());  // nothing there
  fixture.addLegacyItems();
  EXPECT_EQ(await(store.existingIID()).valueOr(""), expected);
  writeMarker(fixture.markerPath(), false);  // the keys alone are not enough
  EXPECT_FALSE(await(store.existingIID()).ok());
}

TEST(InstallationsLegacyIID, TheDefaultTokenMustBeANonEmptyTokenArchive) {
  LegacyFixture fixture;
  DZOInstallationsIIDTokenStore tokens("1234", fixture.keychain, kBundleID);
  auto none = await(tokens.existingIIDDefaultToken());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(DZOInstallationsFailureReason(none.error()),
            "IID token data stored in Keychain is corrupted or in an incompatible format.");
  fixture.addLegacyItems("");
  auto empty = await(tokens.existingIIDDefaultToken());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), DZOInstallationsErrorUtil::corruptedIIDTokenData());
  ASSERT_TRUE(fixture.keychain->update({"1234:*", kBundleID, std::nullopt}, {'{', 'x'}).ok());
  EXPECT_FALSE(await(tokens.existingIIDDefaultToken()).ok());
}

TEST(InstallationsLegacyIID, OnlyTheDefaultAppMigratesAndDeletesTheEarlierID) {
  for (const std::string appName : {"__DZOAPP_DEFAULT", "secondary"}) {
    SCOPED_TRACE(appName);
    const bool isDefault = appName == "__DZOAPP_DEFAULT";
    LegacyFixture fixture(appName);
    fixture.addLegacyItems();
    fixture.server.respond(fixture.installationsPath(), HttpResponse::json(200, registerAnswer()));
    fixture.server.setHandler([](const testsupport::HttpRequest&) { return HttpResponse::json(200, "{}"); });
    auto controller = fixture.makeController();
    auto token = await(controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(token.ok()) << token.error().description();
    const std::string IID = DZOInstallationsIIDStore::IIDWithPublicKeyData(kPublicKey);
    EXPECT_EQ(token->dazozovaInstallationID == IID, isDefault);
    const auto requests = fixture.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-duzeva-install-iid-migration-auth"),
              isDefault ? std::optional<std::string>("legacy-default-token") : std::nullopt);

    ASSERT_TRUE(await(controller->deleteInstallation()).ok());
    EXPECT_EQ(markerKeys(fixture.markerPath()), isDefault ? "other" : "other,|S|cre");
    for (const char* prefix : {kDZOInstallationsIIDPublicKeyTagPrefix, kDZOInstallationsIIDPrivateKeyTagPrefix}) {
      EXPECT_EQ(fixture.keychain->copyMatching(fixture.keyQuery(prefix)).ok(), !isDefault) << prefix;
    }
  }
}

// Refuses to delete the public key.
class PublicKeyLockedStore : public keychain::MemoryStore {
 public:
  keychain::Outcome remove(const keychain::ItemQuery& query) override {
    if (query.account.starts_with(kDZOInstallationsIIDPublicKeyTagPrefix)) return {keychain::kStatusInteractionNotAllowed, "", {}};
    return MemoryStore::remove(query);
  }
};

TEST(InstallationsLegacyIID, DeletingSucceedsWithNothingThereAndStopsAtAFailedPublicKey) {
  LegacyFixture fixture;
  EXPECT_TRUE(await(fixture.IIDStore().deleteExistingIID()).ok());

  auto locked = std::make_shared<PublicKeyLockedStore>();
  ASSERT_TRUE(locked->add(fixture.keyQuery(kDZOInstallationsIIDPublicKeyTagPrefix), kPublicKey).ok());
  ASSERT_TRUE(locked->add(fixture.keyQuery(kDZOInstallationsIIDPrivateKeyTagPrefix), {1}).ok());
  auto failed = await(DZOInstallationsIIDStore(locked, fixture.markerPath(), kBundleID).deleteExistingIID());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(kDZOInstallationsErrorDomain, DZOInstallationsErrorCodeKeychain));
  EXPECT_EQ(DZOInstallationsFailureReason(failed.error()), "SecItemDelete (-25308)");
  EXPECT_TRUE(locked->copyMatching(fixture.keyQuery(kDZOInstallationsIIDPrivateKeyTagPrefix)).ok());
}

}  // namespace
