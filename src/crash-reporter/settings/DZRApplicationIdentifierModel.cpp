/*
 * Collects the running application's bundle facts and its main executable's build-id into a model
 * that never changes after construction. The constructor derives the build instance ID once, by
 * hashing the build-ids joined in map key order. Every accessor after that only reads or formats
 * the stored facts.
 */
#include "crash-reporter/settings/DZRApplicationIdentifierModel.h"

#include <algorithm>

#include "crash-reporter/capture/DZRApplication.h"
#include "crash-reporter/capture/DZRHost.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/capture/elf/DZRBinaryImages.h"
#include "platform/foundation/Format.h"

std::shared_ptr<DZRApplicationIdentifierModel> DZRApplicationIdentifierModel::make() {
  auto executable = DZRBinaryImageMainExecutable();
  // No main executable image means no build-id to key the settings on, so callers get null rather
  // than a partial model.
  if (!executable) return nullptr;
  Facts facts;
  facts.bundleIdentifier = DZRApplicationGetBundleIdentifier();
  facts.displayName = DZRApplicationGetName();
  facts.buildVersion = DZRApplicationGetBundleVersion();
  facts.displayVersion = DZRApplicationGetShortBundleVersion();
  facts.installSource = DZRApplicationInstallationSourceIdentifier();
  // One architecture per executable here; an executable without a build-id contributes nothing.
  if (!executable->buildId.empty()) facts.architectureUUIDMap.emplace(DZRHostMachine(), executable->buildId);
  return std::make_shared<DZRApplicationIdentifierModel>(std::move(facts));
}

DZRApplicationIdentifierModel::DZRApplicationIdentifierModel(Facts facts) : facts_(std::move(facts)) {
  // Hashed once here, because facts_ cannot change after construction.
  computeInstanceIdentifier();
}

void DZRApplicationIdentifierModel::computeInstanceIdentifier() {
  std::string joined;
  for (const auto& [architecture, uuid] : facts_.architectureUUIDMap) joined += uuid;  // map order: sorted names
  // For example, {"arm64": "ab", "x86_64": "cd"} hashes "abcd". An empty map hashes the empty
  // string.
  buildInstanceID_ = DZRHashNSData(joined);
}

std::string DZRApplicationIdentifierModel::bundleID() const {
  std::string id = facts_.bundleIdentifier;
  // For example, "com.a/b" is returned as "com.a_b". The stored identifier keeps its "/".
  std::replace(id.begin(), id.end(), '/', '_');
  return id;
}

std::string DZRApplicationIdentifierModel::platform() const { return DZRApplicationGetPlatform(); }

std::string DZRApplicationIdentifierModel::synthesizedVersion() const {
  // For example, display version "1.2" and build "345" give "1.2 (345)".
  return platform::format("%@ (%@)", facts_.displayVersion, facts_.buildVersion);
}

std::string DZRApplicationIdentifierModel::builtSDKString() const {
  // For example, {14, 2, 0} gives "14.2.0". The default all-zero parts give "0.0.0".
  return platform::format("%d.%d.%d", facts_.builtSDK.major, facts_.builtSDK.minor, facts_.builtSDK.bugfix);
}

std::string DZRApplicationIdentifierModel::minimumSDKString() const {
  return platform::format("%d.%d.%d", facts_.minimumSDK.major, facts_.minimumSDK.minor, facts_.minimumSDK.bugfix);
}
