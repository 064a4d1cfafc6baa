#pragma once
// What a flush of the heartbeat store hands out: the heartbeats of one app grouped by user agent, and
// the value of the "X-dazozova-client" request header made from them (JSON, gzip, web-safe base64).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-configuration/heartbeats/HeartbeatDate.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace DazozovaCoreInternal {

struct UserAgentPayload {
  std::string agent;
  std::vector<Date> dates;  // one per heartbeat of the agent

  bool operator==(const UserAgentPayload&) const = default;
};

struct HeartbeatsPayload {
  static constexpr std::int64_t kCurrentVersion = 2;

  std::vector<UserAgentPayload> userAgentPayloads;  // ascending by agent
  std::int64_t version = kCurrentVersion;

  // No entries, version 2.
  static const HeartbeatsPayload& emptyPayload();

  // True when there are no user-agent entries (whatever the version).
  bool isEmpty() const { return userAgentPayloads.empty(); }
  // Never fails: should compression fail the JSON travels uncompressed. The empty payload has a value
  // too ({"heartbeats":[],"version":2}); callers that send no header for it test isEmpty() first.
  std::string headerValue() const;
  // {"heartbeats":[{"agent":…,"dates":["yyyy-MM-dd",…]}],"version":2}
  platform::Value headerJsonValue() const;
  // The same shape with every date written as the store writes dates (seconds since the reference date).
  platform::Value jsonValue() const;
  // The reverse of jsonValue(): "heartbeats" and "version", and in each entry "agent" and "dates", are
  // required, each of its JSON type; every date is a number as jsonValue() writes it.
  static platform::Result<HeartbeatsPayload> fromJsonValue(const platform::Value& value);

  bool operator==(const HeartbeatsPayload&) const = default;
};

// Standard base64 with "/" → "_", "+" → "-" and no "=".
std::string webSafeBase64Encode(const platform::Value::Data& bytes);
// The reverse: "_" → "/", "-" → "+", padded with "=" to a multiple of 4; empty for text that is not base64.
std::optional<platform::Value::Data> webSafeBase64Decode(std::string_view text);

}  // namespace DazozovaCoreInternal
