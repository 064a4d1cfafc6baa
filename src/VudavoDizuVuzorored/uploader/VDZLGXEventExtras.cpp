/*
 * Keeps the uploader's extras as one JSON object inside an event's custom bytes. Every setter goes
 * through updateObject: it parses the current bytes (or starts from an empty object), applies a
 * change lambda, and writes the object back as JSON text. Every getter goes through readValue,
 * which parses the bytes and looks up a single key. The event code is written as decimal text and
 * read back with parseDecimal. The 16-byte network form is built and read by the stored-form pair,
 * and its bytes go into the object as base64 text.
 */
#include "VudavoDizuVuzorored/uploader/VDZLGXEventExtras.h"

#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/ValueJson.h"

#include <limits>
#include <string>
#include <string_view>

namespace {

using platform::Value;

// When needs_network_connection_info is cleared, the object is cut down to the event-code key
// alone.
constexpr const char* kNeedsNetworkKey = "needs_network_connection_info";
constexpr const char* kNetworkInfoKey = "network_connection_info";
constexpr const char* kEventCodeKey = "event_code_info";

// Each message passed here contains "%@". Without it, find returns npos and std::string::replace
// throws std::out_of_range.
void logFailure(const char* message, const std::string& reason) {
  std::string line = message;
  line.replace(line.find("%@"), 2, reason);
  vdzlgx_log::write(vdzlgx_log::kCodeDebug, vdzlgx_log::kLevelDebug, line);
}

// The custom bytes as a JSON object; an error text when they are not one.
platform::Result<Value::Dict> readObject(const std::vector<uint8_t>& bytes) {
  // Views the bytes as text in place, with no terminating zero needed.
  auto parsed = platform::parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) {
    return parsed.error();
  }
  // Only a top-level object is accepted; a JSON array, string or number gives the error below.
  if (const Value::Dict* object = parsed->dict()) {
    return *object;
  }
  return platform::Error::withDescription(platform::kJsonErrorDomain, platform::kJsonSyntax,
                                          "The custom bytes hold no JSON object");
}

// Runs a change on the object of the custom bytes and writes it back; a failure clears the custom bytes.
template <typename Change>
void updateObject(VDZLGXCustomBytes& customBytes, const char* failureMessage, Change change) {
  // Starts empty, so an event with no custom bytes is treated as an empty object.
  Value::Dict object;
  if (customBytes.has_value()) {
    auto read = readObject(*customBytes);
    // Unreadable bytes are cleared and the change is never run.
    if (!read) {
      logFailure(failureMessage, read.error().description());
      customBytes.reset();
      return;
    }
    object = std::move(read.value());
  }
  // A change that answers false leaves the custom bytes exactly as they were, including none.
  if (!change(object)) {
    return; // nothing to write
  }
  auto text = platform::writeJson(Value(std::move(object)));
  if (!text) {
    logFailure(failureMessage, text.error().description());
    customBytes.reset();
    return;
  }
  customBytes = std::vector<uint8_t>(text->begin(), text->end());
}

// The value under the key, or none; unreadable custom bytes are logged.
std::optional<Value> readValue(const VDZLGXCustomBytes& customBytes, const char* key, const char* failureMessage) {
  // Having no custom bytes is not logged; only unreadable ones are.
  if (!customBytes.has_value()) {
    return std::nullopt;
  }
  auto read = readObject(*customBytes);
  if (!read) {
    logFailure(failureMessage, read.error().description());
    return std::nullopt;
  }
  auto found = read->find(key);
  if (found == read->end()) {
    return std::nullopt;
  }
  return found->second;
}

// A decimal number text ("-12", "+7", "42.9"): its integral part, saturated; none for anything else.
std::optional<int64_t> parseDecimal(std::string_view text) {
  // Accepts an optional sign, at least one digit, then optionally '.' and at least one digit, and
  // nothing else. Whitespace, "7.", "-", "12a" and "1e3" all answer none.
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    negative = text[at] == '-';
    ++at;
  }
  size_t digitsStart = at;
  uint64_t magnitude = 0;
  // 2^63 is the magnitude of the int64 minimum, so one limit serves both signs.
  constexpr uint64_t limit = uint64_t{1} << 63;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    auto digit = static_cast<uint64_t>(text[at] - '0');
    // Clamps to the limit once magnitude*10+digit would pass it, and stays there. For
    // "9223372036854775808", 922337203685477580 is not greater than (2^63-8)/10, so the last step
    // lands exactly on 2^63.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (at == digitsStart) {
    return std::nullopt;
  }
  // The fraction is checked and then dropped without rounding: "42.9" gives 42 and "-0.5" gives 0.
  if (at < text.size() && text[at] == '.') {
    size_t fractionStart = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
    if (at == fractionStart) {
      return std::nullopt;
    }
  }
  if (at != text.size()) {
    return std::nullopt;
  }
  if (negative) {
    // A magnitude of 2^63 becomes INT64_MIN when negative and INT64_MAX when positive. Any larger
    // input was already clamped to 2^63.
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  return magnitude >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

} // namespace

void VDZLGXSetNeedsNetworkConnectionInfoPopulated(VDZLGXCustomBytes& customBytes, bool needed) {
  updateObject(customBytes, "Error when setting the event for needs_network_connection_info: %@",
               [needed](Value::Dict& object) {
                 // True sets the flag and keeps every other key.
                 if (needed) {
                   object[kNeedsNetworkKey] = Value(true);
                   return true;
                 }
                 // False keeps only the event-code entry, which also drops any network info. With
                 // no event code, the change answers false and the bytes stay unchanged.
                 auto code = object.find(kEventCodeKey);
                 if (code == object.end()) {
                   return false;
                 }
                 Value::Dict onlyCode;
                 onlyCode.emplace(code->first, code->second);
                 object = std::move(onlyCode);
                 return true;
               });
}

bool VDZLGXNeedsNetworkConnectionInfoPopulated(const VDZLGXCustomBytes& customBytes) {
  auto value = readValue(customBytes, kNeedsNetworkKey,
                         "Error when checking the event for needs_network_connection_info: %@");
  // Answers true only when the stored value passes isNumber and its boolValue is true. A missing
  // key or unreadable bytes answer false.
  return value.has_value() && value->isNumber() && value->boolValue();
}

void VDZLGXSetNetworkConnectionInfoData(VDZLGXCustomBytes& customBytes, std::span<const uint8_t> data) {
  updateObject(customBytes, "Error when setting an event's network_connection_info: %@",
               [data](Value::Dict& object) {
                 // Replaces any earlier network info with the base64 text of the data.
                 object[kNetworkInfoKey] = Value(platform::base64Encode(data.data(), data.size()));
                 return true;
               });
}

std::optional<std::vector<uint8_t>> VDZLGXNetworkConnectionInfoData(const VDZLGXCustomBytes& customBytes) {
  auto value = readValue(customBytes, kNetworkInfoKey, "Error when getting an event's network_connection_info: %@");
  // A value that is not a string answers none, just like a missing key.
  if (!value.has_value() || value->string() == nullptr) {
    return std::nullopt;
  }
  return platform::base64Decode(*value->string());
}

void VDZLGXSetEventCode(VDZLGXCustomBytes& customBytes, std::optional<int64_t> eventCode) {
  updateObject(customBytes, "Error when setting an event's event_code: %@", [eventCode](Value::Dict& object) {
    if (eventCode.has_value()) {
      // Written as text, for example -12 becomes "-12"; parseDecimal reads it back.
      object[kEventCodeKey] = Value(std::to_string(*eventCode));
    } else {
      object.erase(kEventCodeKey);
    }
    return true;
  });
}

std::optional<int64_t> VDZLGXEventCode(const VDZLGXCustomBytes& customBytes) {
  auto value = readValue(customBytes, kEventCodeKey, "Error when getting an event's event_code: %@");
  if (!value.has_value() || value->string() == nullptr) {
    return std::nullopt;
  }
  return parseDecimal(*value->string());
}

std::array<uint8_t, kVDZLGXNetworkInfoStoredSize> VDZLGXNetworkInfoStoredForm(std::optional<int32_t> networkType,
                                                                             std::optional<uint32_t> mobileSubtype) {
  std::array<uint8_t, kVDZLGXNetworkInfoStoredSize> stored{};
  // Writes the low byte first. A type of 5 fills bytes 4-7 with 05 00 00 00.
  auto put = [&stored](size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
      stored[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  // The presence bytes let a given zero be told apart from an absent value.
  if (networkType.has_value()) {
    stored[0] = 1;
    put(4, static_cast<uint32_t>(*networkType));
  }
  if (mobileSubtype.has_value()) {
    stored[8] = 1;
    put(12, *mobileSubtype);
  }
  return stored;
}

std::optional<VDZLGXNetworkInfo> VDZLGXNetworkInfoFromStoredForm(std::span<const uint8_t> stored) {
  // Longer input is accepted; bytes past 16 are ignored.
  if (stored.size() < kVDZLGXNetworkInfoStoredSize) {
    return std::nullopt;
  }
  auto get = [&stored](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
      value |= uint32_t{stored[at + i]} << (8 * i);
    }
    return value;
  };
  VDZLGXNetworkInfo info{};
  // Any nonzero flag byte counts as present. The values are read whether or not their flag is set,
  // so an absent field reads as the zeros of the stored form.
  info.has_network_type = stored[0] != 0;
  info.network_type = static_cast<int32_t>(get(4));
  info.has_mobile_subtype = stored[8] != 0;
  info.mobile_subtype = get(12);
  return info;
}
