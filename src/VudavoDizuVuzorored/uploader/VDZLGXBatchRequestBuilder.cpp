/*
 * Builds the upload request in two ways from the same pieces. VDZLGXMakeBatchRequest and
 * VDZLGXBatchRequestBytes fill a message structure that the table-driven encoder serialises.
 * VDZLGXBatchRequestWriter instead pre-encodes byte pieces around each event's payload. Both group
 * events by mapping ID, fill client info, log source and per-event entries with the same helpers,
 * and take one clock snapshot per source request after its entries. The writer writes each
 * length-delimited key and length by hand with a local varint writer, and relies on the encoder's
 * field order to split each message around its nested member.
 */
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

// An empty text gives null, so that field stays unset instead of holding an empty block.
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

// Every field of the entry but the payload.
void fillEventEntryWithoutPayload(const VDZLGXEventInput& event, VDZLGXEventEntry* entry) {
  // An event without a snapshot still gets all three time fields, each 0, because their has flags
  // below are set unconditionally.
  VDZLGXClockValues clock = event.clockSnapshot.value_or(VDZLGXClockValues{});
  entry->has_event_time_ms = true;
  entry->event_time_ms = clock.timeMillis;
  entry->has_timezone_offset_seconds = true;
  entry->timezone_offset_seconds = clock.timezoneOffsetSeconds;
  entry->has_event_uptime_ms = true;
  entry->event_uptime_ms = clock.uptimeMillis;
  // Network info and event code come only from custom bytes; without them the entry carries just
  // the three times.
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
    // Saturates instead of truncating: a code of 3,000,000,000 becomes 2,147,483,647, and one
    // below INT32_MIN becomes INT32_MIN.
    entry->event_code = static_cast<int32_t>(std::clamp<int64_t>(*code, std::numeric_limits<int32_t>::min(),
                                                                 std::numeric_limits<int32_t>::max()));
  }
}

// Declared ahead because fillSourceRequest, defined before it, calls it.
void fillRequestTimes(const VDZLGXClockValues& now, VDZLGXSourceRequest* request);

void fillEventEntry(const VDZLGXEventInput& event, VDZLGXEventEntry* entry) {
  fillEventEntryWithoutPayload(event, entry);
  entry->source_extension = VDZLGXBytesBlock(event.payload.data(), event.payload.size());
}

void fillSourceRequest(std::string_view mappingID, const std::vector<const VDZLGXEventInput*>& events,
                       const VDZLGXDesktopClientFacts& client, const VDZLGXClockSource& takeSnapshot,
                       VDZLGXSourceRequest* request) {
  // Returns with the request as the caller passed it: no client info, source, entries or times.
  if (events.empty()) {
    vdzlgx_log::write(vdzlgx_log::kCodeUploaderError, vdzlgx_log::kLevelError,
                      "An empty event set can't be serialized to proto.");
    return;
  }
  request->has_client_info = true;
  fillClientInfo(client, &request->client_info);
  request->has_log_source = true;
  request->log_source = VDZLGXLogSourceOfMappingID(mappingID);
  // Zeroed storage starts each entry with every has flag false. If allocation fails, the count
  // keeps its prior value and the request has no entries, but it still gets client info, source
  // and times.
  request->log_event = static_cast<VDZLGXEventEntry*>(std::calloc(events.size(), sizeof(VDZLGXEventEntry)));
  if (request->log_event != nullptr) {
    request->log_event_count = static_cast<uint32_t>(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      fillEventEntry(*events[i], &request->log_event[i]);
    }
  }
  // The snapshot is taken once per source request, after all its entries are filled.
  fillRequestTimes(takeSnapshot(), request);
}

void fillRequestTimes(const VDZLGXClockValues& now, VDZLGXSourceRequest* request) {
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
    // Stops taking digits once the number reaches 100000000, which keeps it below 10^9. The next
    // digit then fails the '.' test, which ends parsing and leaves later parts 0.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && number < 100000000) {
      number = number * 10 + (text[at++] - '0');
    }
    // A part with no digits, the end of the text, or any separator other than '.' ends parsing:
    // "5.15" gives {5, 15, 0} and "abc" gives {0, 0, 0}.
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
    // Used only when the system reports no version string; a kernel release such as
    // "5.15.0-91-generic" then supplies {5, 15, 0}.
    version = leadingVersionNumbers(platform::process::kernel().release);
  }
  VDZLGXDesktopClientFacts facts;
  // With version {6, 1, 0}, these read "6.1" and "6.1.0".
  facts.osVersion = std::to_string(version[0]) + "." + std::to_string(version[1]);
  facts.osFullVersion = facts.osVersion + "." + std::to_string(version[2]);
  const platform::resources::Bundle& bundle = platform::resources::Bundle::main();
  facts.bundleVersion = bundle.buildVersion();
  facts.bundleIdentifier = bundle.bundleIdentifier();
  return facts;
}

int32_t VDZLGXLogSourceOfMappingID(std::string_view mappingID) {
  size_t digits = 0;
  // Takes only the leading run of decimal digits, so "1234_events" converts "1234"; the result is
  // then capped at INT32_MAX rather than wrapped.
  while (digits < mappingID.size() && mappingID[digits] >= '0' && mappingID[digits] <= '9') {
    ++digits;
  }
  int64_t value = platform::integerValueOfString(mappingID.substr(0, digits));
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

namespace {

// The events grouped by mapping ID, groups in the order of their first events.
struct Groups {
  // Mapping IDs in first-appearance order. These views, like the map keys, point into the events.
  std::vector<std::string_view> order;
  // Each group's events keep their input order.
  std::map<std::string_view, std::vector<const VDZLGXEventInput*>> members;
};

Groups groupByMappingID(std::span<const VDZLGXEventInput> events) {
  Groups groups;
  for (const VDZLGXEventInput& event : events) {
    // try_emplace inserts only for a new ID, so events A, B, A give order [A, B] and members
    // A:[e0, e2], B:[e1].
    auto [group, added] = groups.members.try_emplace(event.mappingID);
    if (added) {
      groups.order.push_back(event.mappingID);
    }
    group->second.push_back(&event);
  }
  return groups;
}

constexpr uint8_t kLengthDelimited = 2;

void appendVarint(std::vector<uint8_t>& out, uint64_t value) {
  // Writes 7 bits at a time, low bits first, and sets the top bit on every byte but the last: 300
  // becomes 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void appendKeyAndLength(std::vector<uint8_t>& out, uint32_t fieldNumber, uint64_t length) {
  // Wire type 2 goes in the low three bits: field 1 gives key 0x0A, field 3 gives 0x1A and field 6
  // gives 0x32.
  appendVarint(out, (static_cast<uint64_t>(fieldNumber) << 3) | kLengthDelimited);
  appendVarint(out, length);
}

// The length is passed separately from fields because it also covers bytes written later, such as
// a payload and the fields after it.
std::vector<uint8_t> prefixed(uint32_t fieldNumber, uint64_t length, const std::vector<uint8_t>& fields) {
  std::vector<uint8_t> out;
  out.reserve(fields.size() + 12);
  appendKeyAndLength(out, fieldNumber, length);
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

// Field numbers of the messages the writer assembles by hand.
constexpr uint32_t kBatchRequestLogRequest = 1;
constexpr uint32_t kSourceRequestLogEvent = 3;
constexpr uint32_t kEventEntrySourceExtension = 6;

} // namespace

VDZLGXBatchRequestWriter::VDZLGXBatchRequestWriter(std::span<const VDZLGXEventInput> events,
                                                   const VDZLGXDesktopClientFacts& client,
                                                   const VDZLGXClockSource& takeSnapshot) {
  // The encoder writes fields in field-number order, so a message splits into the fields before a
  // length-delimited member, the member, and the fields after it; each part is encoded on its own.
  const Groups groups = groupByMappingID(events);
  for (std::string_view mappingID : groups.order) {
    Source source;
    size_t entriesLength = 0;
    for (const VDZLGXEventInput* event : groups.members.at(mappingID)) {
      // full holds every field but the payload. The event time moves to head and is cleared in
      // full, so head encodes the part written before the payload and full the part after it.
      VDZLGXEventEntry full{};
      fillEventEntryWithoutPayload(*event, &full);
      VDZLGXEventEntry head{};
      head.has_event_time_ms = full.has_event_time_ms;
      head.event_time_ms = full.event_time_ms;
      full.has_event_time_ms = false;
      const std::vector<uint8_t> before =
          VDZLGXEncodeMessage(VDZLGXEventEntry_fields, &head, vdzlgx_log::kCodeUploaderError);
      Entry entry;
      entry.afterPayload = VDZLGXEncodeMessage(VDZLGXEventEntry_fields, &full, vdzlgx_log::kCodeUploaderError);
      // full is released once its bytes are encoded; head holds only scalars.
      pb_free_message(VDZLGXEventEntry_fields, &full);
      // A payload no field can carry is left out, as the message leaves it out.
      const bool hasPayload = event->payload.size() <= std::numeric_limits<uint32_t>::max();
      // Without a payload, entry.payload stays an empty span: writeTo writes nothing for it, and
      // the lengths below count 0 for it.
      if (hasPayload) entry.payload = event->payload;
      std::vector<uint8_t> fields = before;
      if (hasPayload) appendKeyAndLength(fields, kEventEntrySourceExtension, entry.payload.size());
      // Example: 6 bytes of head fields, plus a 1-byte key and 1-byte length for a 100-byte
      // payload, make fields 8 bytes; with 20 bytes after, entryLength is 128. That needs the
      // 2-byte varint 0x80 0x01, so beforePayload is 1 + 2 + 8 = 11 bytes and entriesLength grows
      // by 131.
      const size_t entryLength = fields.size() + entry.payload.size() + entry.afterPayload.size();
      entry.beforePayload = prefixed(kSourceRequestLogEvent, entryLength, fields);
      entriesLength += entry.beforePayload.size() + entry.payload.size() + entry.afterPayload.size();
      source.entries.push_back(std::move(entry));
    }
    // The source request's fields before its entries, the client info and log source, are encoded
    // separately and then freed; the request times go after the entries.
    VDZLGXSourceRequest head{};
    head.has_client_info = true;
    fillClientInfo(client, &head.client_info);
    head.has_log_source = true;
    head.log_source = VDZLGXLogSourceOfMappingID(mappingID);
    const std::vector<uint8_t> before =
        VDZLGXEncodeMessage(VDZLGXSourceRequest_fields, &head, vdzlgx_log::kCodeUploaderError);
    pb_free_message(VDZLGXSourceRequest_fields, &head);
    VDZLGXSourceRequest tail{};
    // Each source request takes its own snapshot, after its entries are encoded.
    fillRequestTimes(takeSnapshot(), &tail);
    source.afterEntries = VDZLGXEncodeMessage(VDZLGXSourceRequest_fields, &tail, vdzlgx_log::kCodeUploaderError);
    const size_t sourceLength = before.size() + entriesLength + source.afterEntries.size();
    source.beforeEntries = prefixed(kBatchRequestLogRequest, sourceLength, before);
    // size_ sums exactly the bytes writeTo emits, across all sources.
    size_ += source.beforeEntries.size() + entriesLength + source.afterEntries.size();
    sources_.push_back(std::move(source));
  }
}

void VDZLGXBatchRequestWriter::writeTo(const Sink& sink) const {
  for (const Source& source : sources_) {
    sink(source.beforeEntries);
    for (const Entry& entry : source.entries) {
      sink(entry.beforePayload);
      // Empty pieces are skipped, so the sink never receives a zero-length span; the before pieces
      // always hold at least a key and length.
      if (!entry.payload.empty()) sink(entry.payload);
      if (!entry.afterPayload.empty()) sink(entry.afterPayload);
    }
    if (!source.afterEntries.empty()) sink(source.afterEntries);
  }
}

VDZLGXBatchRequest VDZLGXMakeBatchRequest(std::span<const VDZLGXEventInput> events,
                                          const VDZLGXDesktopClientFacts& client,
                                          const VDZLGXClockSource& takeSnapshot) {
  Groups grouped = groupByMappingID(events);
  const std::vector<std::string_view>& order = grouped.order;
  auto& groups = grouped.members;
  VDZLGXBatchRequest request{};
  // Empty input returns a zeroed request with no source requests.
  if (order.empty()) {
    return request;
  }
  request.log_request = static_cast<VDZLGXSourceRequest*>(std::calloc(order.size(), sizeof(VDZLGXSourceRequest)));
  // On allocation failure, the request is returned with a null array and count 0.
  if (request.log_request == nullptr) {
    return request;
  }
  request.log_request_count = static_cast<uint32_t>(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // operator[] only finds existing groups here, since order holds exactly the map's keys.
    fillSourceRequest(order[i], groups[order[i]], client, takeSnapshot, &request.log_request[i]);
  }
  return request;
}

std::vector<uint8_t> VDZLGXBatchRequestBytes(std::span<const VDZLGXEventInput> events,
                                             const VDZLGXDesktopClientFacts& client,
                                             const VDZLGXClockSource& takeSnapshot) {
  // The request owns what was allocated while filling it; pb_free_message releases it once the
  // bytes are encoded.
  VDZLGXBatchRequest request = VDZLGXMakeBatchRequest(events, client, takeSnapshot);
  std::vector<uint8_t> bytes =
      VDZLGXEncodeMessage(VDZLGXBatchRequest_fields, &request, vdzlgx_log::kCodeUploaderError);
  pb_free_message(VDZLGXBatchRequest_fields, &request);
  return bytes;
}
