// Reads the collection service's answer to a batch upload.
#pragma once

#include "platform/foundation/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// User-info key of a failed decode: the wire coder's error text.
inline constexpr const char* kVDZLGXWirepbErrorKey = "wirepb error:";

struct VDZLGXTierOverride {
  std::optional<int32_t> qosTier;
  std::optional<int32_t> logSource;
};

// What the answer says, as sent: the wait is not checked here.
struct VDZLGXAnswer {
  std::optional<int64_t> nextRequestWaitMillis;
  // Accepted and kept, not acted on.
  std::vector<VDZLGXTierOverride> tierOverrides;
  std::optional<int64_t> tierOverridesFingerprint;
};

// An empty body is an answer without fields. A body that does not decode gives an error in the URL error
// domain, code -1, whose user info holds the coder's error text under kVDZLGXWirepbErrorKey.
platform::Result<VDZLGXAnswer> VDZLGXDecodeServerAnswer(std::span<const uint8_t> body);
