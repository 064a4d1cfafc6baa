// Where the upload messages meet the transport core: the request inputs read from stored events, the
// uploader's extras on an event, the metrics event that rides along with a batch, and the console log
// taking over the messages' log lines.
#pragma once

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsMetadata.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageTypes.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXBatchRequestBuilder.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMetricsReport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The request's view of one event. The event must outlive it.
VDZLGXEventInput VDZLGXEventInputOf(const VDZCOREvent& event);
// The body that carries the batch request of the events, stamped with a fresh transport clock snapshot:
// its gzip form when that is smaller, else the request itself; empty when there are no events. The
// request is written straight into the compressor from the events' payloads, so that neither a
// message copy of the payloads nor the whole uncompressed request is held next to the events.
std::vector<uint8_t> VDZLGXBatchRequestBodyOfEvents(const VDZCOREventList& events);

VDZLGXMetricsInput VDZLGXMetricsInputOf(const VDZCORMetrics& metrics);
// The event carrying the metrics report for the target, under the metrics mapping ID. It is never sent
// through a transport, so it has no clock snapshot and its times go out as 0.
std::shared_ptr<VDZCOREvent> VDZLGXEventWithMetrics(std::shared_ptr<const VDZCORMetrics> metrics,
                                                    std::int64_t target);

// The uploader's extras, kept in the event's custom bytes.
void VDZLGXSetNeedsNetworkConnectionInfoPopulated(VDZCOREvent& event, bool needed);
bool VDZLGXNeedsNetworkConnectionInfoPopulated(const VDZCOREvent& event);
void VDZLGXSetNetworkConnectionInfoData(VDZCOREvent& event, std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> VDZLGXNetworkConnectionInfoData(const VDZCOREvent& event);
void VDZLGXSetEventCode(VDZCOREvent& event, std::optional<int64_t> eventCode);
std::optional<int64_t> VDZLGXEventCode(const VDZCOREvent& event);

// Routes the upload messages' log lines through the transport's console log.
void VDZLGXInstallConsoleLogSink();
