// The uploader's extras of a transport event, kept in the event's custom bytes as one compact JSON object
// with the keys "needs_network_connection_info" (boolean), "network_connection_info" (standard base64 of the
// 16-byte stored network form) and "event_code_info" (the event code as a decimal text).
//
// Setters take the event's custom bytes (none: start from an empty object); getters answer nothing when
// there are no custom bytes or they cannot be read. Failures are logged at debug level; a setter that fails
// clears the custom bytes.
#pragma once

#include "VudavoDizuVuzorored/uploader/VDZLGXMessages.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using VDZLGXCustomBytes = std::optional<std::vector<uint8_t>>;

void VDZLGXSetNeedsNetworkConnectionInfoPopulated(VDZLGXCustomBytes& customBytes, bool needed);
bool VDZLGXNeedsNetworkConnectionInfoPopulated(const VDZLGXCustomBytes& customBytes);

void VDZLGXSetNetworkConnectionInfoData(VDZLGXCustomBytes& customBytes, std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> VDZLGXNetworkConnectionInfoData(const VDZLGXCustomBytes& customBytes);

// Nothing removes the code.
void VDZLGXSetEventCode(VDZLGXCustomBytes& customBytes, std::optional<int64_t> eventCode);
std::optional<int64_t> VDZLGXEventCode(const VDZLGXCustomBytes& customBytes);

// The 16-byte stored network form: byte 0 = 1 when a network type is given, bytes 4-7 the type (signed,
// little-endian), byte 8 = 1 when a mobile subtype is given, bytes 12-15 the subtype (unsigned,
// little-endian), every other byte 0.
inline constexpr size_t kVDZLGXNetworkInfoStoredSize = 16;
std::array<uint8_t, kVDZLGXNetworkInfoStoredSize> VDZLGXNetworkInfoStoredForm(std::optional<int32_t> networkType,
                                                                             std::optional<uint32_t> mobileSubtype);
// The message form of stored network data; nothing when the data is shorter than the stored form.
std::optional<VDZLGXNetworkInfo> VDZLGXNetworkInfoFromStoredForm(std::span<const uint8_t> stored);
