#pragma once
// The optional private-set-membership client of on-device conversion measurement. It is not part of this
// program: an application that links one registers a runtime class under this name whose instances speak
// this protocol. Without it the feature reports itself unavailable.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/Object.h"

inline constexpr const char* kMSRPrivateSetMembershipClientClassName = "MSRPrivateSetMembershipClient";

class MSRPrivateSetMembershipClient : public platform::runtime::Object {
 public:
  virtual void initWithEmailAddress(const std::string& emailAddress, const std::string& appID) = 0;
  // The URL of the query, or none.
  virtual std::optional<std::string> PSMRequestURLWithRetryCount(std::int32_t retryCount) = 0;
  // Whether the client offers a debug key, and the key.
  virtual bool respondsToDebugKey() const { return false; }
  virtual std::string debugKey() { return {}; }
  // The matched value; empty or none for no match.
  virtual std::optional<std::string> parsedPSMValueFromResponse(const std::string& responseBody) = 0;
};
