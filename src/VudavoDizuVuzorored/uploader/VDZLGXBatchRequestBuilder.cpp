#include "VudavoDizuVuzorored/uploader/VDZLGXBatchRequestBuilder.h"

#include "VudavoDizuVuzorored/uploader/VDZLGXEncode.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"
#include "platform/foundation/Value.h"
#include "platform/process/HostInfo.h"
#include "platform/resources/Bundle.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>

namespace {

pb_bytes_block* textBlock(const std::string& text) {
  return text.empty() ? nullptr : VDZLGXBytesBlock(text.data(), text.size());
}

void fillClientInfo(const VDZLGXDesktopClientFacts& facts, VDZLGXClientInfo* info) {
  info->has_client_type = true;
  info->client_type = kVDZLGXClientTypeDesktop;
  info->has_desktop_info = true;
  info->desktop_info.os_major_version = textBlock(facts.osVersion);
  info->desktop_info.os_full_version = textBlock(facts.osFullVersion);
  info->desktop_info.application_build = textBlock(facts.bundleVersion);
  info->desktop_info.application_bundle_id = textBlock(facts.bundleIdentifier);
}

void fillEventEntry(const VDZLGXEventInput& event, VDZLGXEventEntry* entry) {
  VDZLGXClockValues clock = event.clockSnapshot.value_or(VDZLGXClockValues{});
  entry->has_event_time_ms = true;
  entry->event_time_ms = clock.timeMillis;
  entry->has_timezone_offset_seconds = true;
  entry->timezone_offset_seconds = clock.timezoneOffsetSeconds;
  entry->has_event_uptime_ms = true;
  entry->event_uptime_ms = clock.uptimeMillis;
  entry->source_extension = VDZLGXBytesBlock(event.payload.data(), event.payload.size());
  if (event.customBytes == nullptr || !event.customBytes->has_value()) {
    return;
  }
  if (auto stored = VDZLGXNetworkConnectionInfoData(*event.customBytes)) {
    if (auto network = VDZLGXNetworkInfoFromStoredForm(*stored)) {
      entry->has_network_connection_info = true;
      entry->network_connection_info = *network;
    }
  }
  if (auto code = VDZLGXEventCode(*event.customBytes)) {
    entry->has_event_code = true;
    entry->event_code = static_cast<int32_t>(std::clamp<int64_t>(*code, std::numeric_limits<int32_t>::min(),
                                                                 std::numeric_limits<int32_t>::max()));
  }
}

void fillSourceRequest(std::string_view mappingID, const std::vector<const VDZLGXEventInput*>& events,
                       const VDZLGXDesktopClientFacts& client, const VDZLGXClockSource& takeSnapshot,
                       VDZLGXSourceRequest* request) {
  if (events.empty()) {
    vdzlgx_log::write(vdzlgx_log::kCodeUploaderError, vdzlgx_log::kLevelError,
                      "An empty event set can't be serialized to proto.");
    return;
  }
  request->has_client_info = true;
  fillClientInfo(client, &request->client_info);
  request->has_log_source = true;
  request->log_source = VDZLGXLogSourceOfMappingID(mappingID);
  request->log_event = static_cast<VDZLGXEventEntry*>(std::calloc(events.size(), sizeof(VDZLGXEventEntry)));
  if (request->log_event != nullptr) {
    request->log_event_count = static_cast<uint32_t>(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      fillEventEntry(*events[i], &request->log_event[i]);
    }
  }
  VDZLGXClockValues now = takeSnapshot();
  request->has_request_time_ms = true;
  request->request_time_ms = now.timeMillis;
  request->has_request_uptime = true;
  request->request_uptime = now.uptimeMillis;
}

// "6.1.0-18-amd64" → {6, 1, 0}; parts that are missing are 0.
std::array<long, 3> leadingVersionNumbers(std::string_view text) {
  std::array<long, 3> numbers{};
  size_t at = 0;
  for (long& number : numbers) {
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && number < 100000000) {
      number = number * 10 + (text[at++] - '0');
    }
    if (at == start || at >= text.size() || text[at] != '.') {
      break;
    }
    ++at;
  }
  return numbers;
}

} // namespace

VDZLGXDesktopClientFacts VDZLGXCurrentDesktopClientFacts() {
  platform::process::OperatingSystem os = platform::process::operatingSystem();
  std::array<long, 3> version = {os.major, os.minor, os.patch};
  if (os.version.empty()) {
    version = leadingVersionNumbers(platform::process::kernel().release);
  }
  VDZLGXDesktopClientFacts facts;
  facts.osVersion = std::to_string(version[0]) + "." + std::to_string(version[1]);
  facts.osFullVersion = facts.osVersion + "." + std::to_string(version[2]);
  const platform::resources::Bundle& bundle = platform::resources::Bundle::main();
  facts.bundleVersion = bundle.buildVersion();
  facts.bundleIdentifier = bundle.bundleIdentifier();
  return facts;
}

int32_t VDZLGXLogSourceOfMappingID(std::string_view mappingID) {
  size_t digits = 0;
  while (digits < mappingID.size() && mappingID[digits] >= '0' && mappingID[digits] <= '9') {
    ++digits;
  }
  int64_t value = platform::integerValueOfString(mappingID.substr(0, digits));
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

VDZLGXBatchRequest VDZLGXMakeBatchRequest(std::span<const VDZLGXEventInput> events,
                                          const VDZLGXDesktopClientFacts& client,
                                          const VDZLGXClockSource& takeSnapshot) {
  std::vector<std::string_view> order;
  std::map<std::string_view, std::vector<const VDZLGXEventInput*>> groups;
  for (const VDZLGXEventInput& event : events) {
    auto [group, added] = groups.try_emplace(event.mappingID);
    if (added) {
      order.push_back(event.mappingID);
    }
    group->second.push_back(&event);
  }
  VDZLGXBatchRequest request{};
  if (order.empty()) {
    return request;
  }
  request.log_request = static_cast<VDZLGXSourceRequest*>(std::calloc(order.size(), sizeof(VDZLGXSourceRequest)));
  if (request.log_request == nullptr) {
    return request;
  }
  request.log_request_count = static_cast<uint32_t>(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    fillSourceRequest(order[i], groups[order[i]], client, takeSnapshot, &request.log_request[i]);
  }
  return request;
}

std::vector<uint8_t> VDZLGXBatchRequestBytes(std::span<const VDZLGXEventInput> events,
                                             const VDZLGXDesktopClientFacts& client,
                                             const VDZLGXClockSource& takeSnapshot) {
  VDZLGXBatchRequest request = VDZLGXMakeBatchRequest(events, client, takeSnapshot);
  std::vector<uint8_t> bytes =
      VDZLGXEncodeMessage(VDZLGXBatchRequest_fields, &request, vdzlgx_log::kCodeUploaderError);
  pb_free_message(VDZLGXBatchRequest_fields, &request);
  return bytes;
}
