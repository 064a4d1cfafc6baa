#pragma once
// The description of one SDK that registers with the experiments client, as the fetch request carries it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/messages/MSRPBMessages.h"

class MSRESDKProperty;

// Supplies custom properties that change at run time; they replace static ones of the same key.
class MSRESDKPropertyProviderDelegate {
 public:
  virtual ~MSRESDKPropertyProviderDelegate() = default;
  virtual std::optional<std::map<std::string, std::string>> dynamicCustomPropertiesForSDKProperty(
      const MSRESDKProperty& property) {
    (void)property;
    return std::nullopt;
  }
};

class MSRESDKProperty {
 public:
  using CustomProperties = std::map<std::string, std::string>;
  // Where the measurement identity's diversion key comes from when a property has none of its own. Until
  // the engine supplies one there is none, and such SDKs are left out of the request.
  using DiversionKeyProvider = std::function<std::string()>;
  static void setIdentityDiversionKeyProvider(DiversionKeyProvider provider);

  // An empty name is refused (logged).
  static std::shared_ptr<MSRESDKProperty> initWithName(const std::string& name);

  const std::string& name() const { return name_; }
  std::int64_t version() const;
  void setVersion(std::int64_t version);
  std::optional<std::string> appID() const;
  void setAppID(std::optional<std::string> appID);
  std::optional<std::string> diversionKey() const;
  void setDiversionKey(std::optional<std::string> diversionKey);
  CustomProperties customProperties() const;
  void setCustomProperties(CustomProperties customProperties);
  void setDelegate(std::weak_ptr<MSRESDKPropertyProviderDelegate> delegate);

  // None (logged) when no diversion key is known.
  std::shared_ptr<MSRPBClientProperty> proto() const;

  explicit MSRESDKProperty(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::int64_t version_ = 0;
  std::optional<std::string> appID_;
  std::optional<std::string> diversionKey_;
  CustomProperties customProperties_;
  std::weak_ptr<MSRESDKPropertyProviderDelegate> delegate_;
};
