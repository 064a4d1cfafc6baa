// Turns a batch of stored transport events into the request the batch uploader posts: one source request
// per mapping ID, each with the client info, the log source, one entry per event and a fresh clock snapshot.
#pragma once

#include "VudavoDizuVuzorored/uploader/VDZLGXEventExtras.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMessages.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What the request reads of a clock snapshot.
struct VDZLGXClockValues {
  int64_t timeMillis = 0;            // wall clock, milliseconds since 1970
  int64_t timezoneOffsetSeconds = 0; // of the system time zone from GMT
  int64_t uptimeMillis = 0;
};

// What the request reads of one event. The views must outlive the call that reads them.
struct VDZLGXEventInput {
  std::string_view mappingID;
  std::span<const uint8_t> payload;                    // the serialised data object
  std::optional<VDZLGXClockValues> clockSnapshot;      // an event never sent has none: its times are 0
  const VDZLGXCustomBytes* customBytes = nullptr;      // none, or the event's custom bytes
};

// The texts of the desktop client info; an empty text is left out.
struct VDZLGXDesktopClientFacts {
  std::string osVersion;     // "major.minor"
  std::string osFullVersion; // "major.minor.patch"
  std::string bundleVersion;
  std::string bundleIdentifier;
};
// The facts of this process: the distribution's version (the kernel's when it gives none) and the main
// bundle's build version and identifier.
VDZLGXDesktopClientFacts VDZLGXCurrentDesktopClientFacts();

inline constexpr uint32_t kVDZLGXClientTypeDesktop = 15;

// The log source of a mapping ID: its leading decimal number, saturated to 32 bits; 0 when there is none.
int32_t VDZLGXLogSourceOfMappingID(std::string_view mappingID);

using VDZLGXClockSource = std::function<VDZLGXClockValues()>;

// The request message; release it with pb_free_message(VDZLGXBatchRequest_fields, &request). Source
// requests follow the first appearance of their mapping IDs, entries the order of the events.
VDZLGXBatchRequest VDZLGXMakeBatchRequest(std::span<const VDZLGXEventInput> events,
                                          const VDZLGXDesktopClientFacts& client, const VDZLGXClockSource& takeSnapshot);

// The encoded request written in pieces, each payload straight from its event: the bytes of
// VDZLGXBatchRequestBytes without a message that holds a copy of every payload, nor one buffer that holds
// the whole request (the pieces can go straight into a compressor). The events must outlive the writer;
// writeTo can run more than once and writes the same bytes each time.
class VDZLGXBatchRequestWriter {
 public:
  using Sink = std::function<void(std::span<const uint8_t> bytes)>;
  VDZLGXBatchRequestWriter(std::span<const VDZLGXEventInput> events, const VDZLGXDesktopClientFacts& client,
                           const VDZLGXClockSource& takeSnapshot);
  // 0 when there are no events.
  size_t size() const { return size_; }
  void writeTo(const Sink& sink) const;

 private:
  // One event entry: its key, length and fields up to the payload, the payload, the fields after it.
  struct Entry {
    std::vector<uint8_t> beforePayload;
    std::span<const uint8_t> payload;
    std::vector<uint8_t> afterPayload;
  };
  // One source request: its key, length and fields before the entries, the entries, the fields after.
  struct Source {
    std::vector<uint8_t> beforeEntries;
    std::vector<Entry> entries;
    std::vector<uint8_t> afterEntries;
  };
  std::vector<Source> sources_;
  size_t size_ = 0;
};

// The encoded request; empty when there are no events. Encoding failures are logged.
std::vector<uint8_t> VDZLGXBatchRequestBytes(std::span<const VDZLGXEventInput> events,
                                             const VDZLGXDesktopClientFacts& client,
                                             const VDZLGXClockSource& takeSnapshot);
