/*
 * Keeps an SDK's description behind a mutex and turns it into a client-property message for
 * requests. A process-wide provider supplies the identity diversion key to any property without
 * one of its own, and the message merges static custom properties with dynamic ones from an
 * optional delegate.
 */
#include "measurement/experiments/MSRESDKProperty.h"

#include "measurement/experiments/MSREMonitor.h"
#include "platform/foundation/Format.h"

namespace {
// Heap-allocated and never freed, so both survive static destruction.
std::mutex& providerMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
MSRESDKProperty::DiversionKeyProvider& provider() {
  static auto* provider = new MSRESDKProperty::DiversionKeyProvider;
  return *provider;
}
}  // namespace

void MSRESDKProperty::setIdentityDiversionKeyProvider(DiversionKeyProvider newProvider) {
  std::lock_guard lock(providerMutex());
  provider() = std::move(newProvider);
}

std::shared_ptr<MSRESDKProperty> MSRESDKProperty::initWithName(const std::string& name) {
  if (name.empty()) {
    MSREMonitor::shared().logWithLevel(1, 860000, "Cannot init SDK property with invalid name");
    return nullptr;
  }
  return std::make_shared<MSRESDKProperty>(name);
}

std::int64_t MSRESDKProperty::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}
void MSRESDKProperty::setVersion(std::int64_t version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}
std::optional<std::string> MSRESDKProperty::appID() const {
  std::lock_guard lock(mutex_);
  return appID_;
}
void MSRESDKProperty::setAppID(std::optional<std::string> appID) {
  std::lock_guard lock(mutex_);
  appID_ = std::move(appID);
}
std::optional<std::string> MSRESDKProperty::diversionKey() const {
  std::lock_guard lock(mutex_);
  return diversionKey_;
}
void MSRESDKProperty::setDiversionKey(std::optional<std::string> diversionKey) {
  std::lock_guard lock(mutex_);
  diversionKey_ = std::move(diversionKey);
}
MSRESDKProperty::CustomProperties MSRESDKProperty::customProperties() const {
  std::lock_guard lock(mutex_);
  return customProperties_;
}
void MSRESDKProperty::setCustomProperties(CustomProperties customProperties) {
  std::lock_guard lock(mutex_);
  customProperties_ = std::move(customProperties);
}
void MSRESDKProperty::setDelegate(std::weak_ptr<MSRESDKPropertyProviderDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// A non-empty own diversion key wins; otherwise the provider is copied under its mutex and called
// outside it. With neither, the property cannot be encoded and null is returned.
std::shared_ptr<MSRPBClientProperty> MSRESDKProperty::proto() const {
  std::string key = diversionKey().value_or("");
  if (key.empty()) {
    DiversionKeyProvider identityKey;
    {
      std::lock_guard lock(providerMutex());
      identityKey = provider();
    }
    if (identityKey) key = identityKey();
  }
  if (key.empty()) {
    MSREMonitor::shared().logWithLevel(1, 860001, "Diversion key is empty");
    return nullptr;
  }
  auto message = MSRPBClientProperty::initWithMessageInfo();
  if (!message) return nullptr;
  // This string joins the diversion key with the SDK name.
  NANOMessageSetString(*message, 1, platform::format("%@-%@", key, name_));
  NANOMessageSetString(*message, 0, name_);
  if (auto id = appID()) NANOMessageSetString(*message, 3, *id);
  NANOMessageSetInt64(*message, 2, version());

  CustomProperties properties = customProperties();
  std::shared_ptr<MSRESDKPropertyProviderDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
  }
  // The delegate is taken under mutex_ but called without it, so it may use this property's
  // getters; its entries override static ones with the same key, so static a=1 plus dynamic a=2
  // sends a=2.
  if (delegate) {
    if (auto dynamic = delegate->dynamicCustomPropertiesForSDKProperty(*this)) {
      for (auto& [k, v] : *dynamic) properties[k] = v;
    }
  }
  // With no properties at all, the custom list is left unset rather than sent empty.
  if (!properties.empty()) {
    std::vector<std::shared_ptr<MSRPBCustomProperty>> list;
    for (const auto& [k, v] : properties) {
      auto custom = MSRPBCustomProperty::initWithMessageInfo();
      NANOMessageSetString(*custom, 0, k);
      NANOMessageSetString(*custom, 1, v);
      list.push_back(std::move(custom));
    }
    NANOMessageSetArray(*message, 4, list);
  }
  return message;
}
