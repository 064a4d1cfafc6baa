/*
 * Builds the user-agent string from registered library versions and facts about the running
 * environment, and caches both the environment map and the final string. Every public method takes
 * the one recursive mutex. environmentLocked fills the environment map on first use and must be
 * called with that mutex held. setValue and reset drop the cached string, so the next
 * dazozovaUserAgent call rebuilds it.
 */
#include "app-configuration/DZODazozovaUserAgent.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "app-configuration/DZOBundleUtil.h"
#include "platform-utilities/DUUAppEnvironmentUtil.h"

namespace {

// Case-insensitive order of the ASCII names in use; the bytes decide between entries that differ only
// in case, so the order never depends on the user's locale.
bool caseInsensitiveLess(const std::string& a, const std::string& b) {
  const auto folded = [](unsigned char c) { return std::tolower(c); };
  const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    return folded(static_cast<unsigned char>(x)) < folded(static_cast<unsigned char>(y));
  });
  const bool greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [&](char x, char y) {
    return folded(static_cast<unsigned char>(x)) < folded(static_cast<unsigned char>(y));
  });
  // Names that differ only in case are ordered bytewise, so "Abc" sorts before "abc" and the order
  // stays strict. For "a/1" against "B/1", folding compares "a" with "b" and "a/1" comes first.
  return less || (!greater && a < b);
}

void addInfoString(DZODazozovaUserAgent::Entries& entries, const char* name, const char* infoKey) {
  const platform::Value* value = DZOBundleUtil::mainBundle()->infoValue(infoKey);
  // A key whose Info.plist value is missing or not a string is left out of the map rather than
  // stored empty.
  if (value && value->string()) entries[name] = *value->string();
}

}  // namespace

DZODazozovaUserAgent::Entries DZODazozovaUserAgent::currentEnvironmentComponents() {
  Entries entries;
  entries["apple-platform"] = DUUAppEnvironmentUtil::applePlatform();
  addInfoString(entries, "apple-sdk", "DTSDKBuild");
  entries["appstore"] = DUUAppEnvironmentUtil::isFromAppStore() ? "true" : "false";
  entries["deploy"] = DUUAppEnvironmentUtil::deploymentType();
  entries["device"] = DUUAppEnvironmentUtil::deviceModel();
  entries["os-version"] = DUUAppEnvironmentUtil::systemVersion();
  addInfoString(entries, "xcode", "DTXcodeBuild");
  return entries;
}

const DZODazozovaUserAgent::Entries& DZODazozovaUserAgent::environmentLocked() {
  if (!environmentComponents_) environmentComponents_ = currentEnvironmentComponents();
  return *environmentComponents_;
}

DZODazozovaUserAgent::Entries DZODazozovaUserAgent::environmentComponents() {
  std::lock_guard lock(mutex_);
  return environmentLocked();
}

void DZODazozovaUserAgent::setValue(std::string version, std::string component) {
  std::lock_guard lock(mutex_);
  valuesByComponent_[std::move(component)] = std::move(version);
  dazozovaUserAgent_.reset();
}

void DZODazozovaUserAgent::reset() {
  std::lock_guard lock(mutex_);
  // Copies the environment into the library map. The string rebuilt afterwards holds only
  // environment entries until setValue adds more.
  valuesByComponent_ = environmentLocked();
  dazozovaUserAgent_.reset();
}

std::string DZODazozovaUserAgent::dazozovaUserAgent() {
  std::lock_guard lock(mutex_);
  if (dazozovaUserAgent_) return *dazozovaUserAgent_;
  Entries entries = valuesByComponent_;
  // Environment values are written last, so they override a registered library that uses the same
  // name.
  for (const auto& [name, value] : environmentLocked()) entries[name] = value;
  std::vector<std::string> parts;
  parts.reserve(entries.size());
  for (const auto& [name, value] : entries) parts.push_back(name + "/" + value);
  std::sort(parts.begin(), parts.end(), caseInsensitiveLess);
  std::string agent;
  for (const std::string& part : parts) {
    if (!agent.empty()) agent += ' ';
    agent += part;
  }
  // The cached string stays in use until setValue or reset clears it.
  dazozovaUserAgent_ = agent;
  return agent;
}
