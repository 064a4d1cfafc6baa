/*
 * Builds the pieces of an upload from stored events: each event becomes a request input that
 * points into the event's own bytes, and the events together become one batch body that is gzipped
 * when that is smaller. Metrics are wrapped as an event whose data object serializes only when its
 * bytes are asked for. The uploader's extras are read from, and written back into, an event's
 * custom bytes. The upload messages' log lines are routed to the console logger.
 */
#include "VudavoDizuVuzorored/uploader/VDZLGXTransportBridge.h"

#include "VudavoDizuVuzorored/uploader/VDZLGXCompressionHelper.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORClock.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXEventExtras.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"

namespace {

// Copies the three clock readings into plain values, so the request writer does not need the clock
// object.
VDZLGXClockValues clockValuesOf(const VDZCORClock& clock) {
  return VDZLGXClockValues{clock.timeMillis(), clock.timezoneOffsetSeconds(), clock.uptimeMilliseconds()};
}

// Holds the metrics shared and defers building the report until transport bytes are asked for, so
// creating the event does no encoding.
class MetricsDataObject : public VDZCOREventDataObject {
 public:
  explicit MetricsDataObject(std::shared_ptr<const VDZCORMetrics> metrics) : metrics_(std::move(metrics)) {}
  platform::Value::Data transportBytes() const override {
    return VDZLGXMetricsReportBytes(VDZLGXMetricsInputOf(*metrics_));
  }

 private:
  std::shared_ptr<const VDZCORMetrics> metrics_;
};

// The extras of an event are read and written as one value: copy out, change, put back.
template <class Change>
void changeCustomBytes(VDZCOREvent& event, Change change) {
  VDZLGXCustomBytes bytes = event.customBytes();
  change(bytes);
  event.setCustomBytes(std::move(bytes));
}

// The message goes in as an argument to "%@", so a percent sign inside it is never read as a
// format directive.
void consoleSink(long code, int level, const std::string& message) { VDZCORConsoleLog(code, level, "%@", message); }

}  // namespace

// A field is left unset when the event lacks it. The payload span and the custom-bytes pointer
// refer to the event's own storage; nothing is copied.
VDZLGXEventInput VDZLGXEventInputOf(const VDZCOREvent& event) {
  VDZLGXEventInput input;
  input.mappingID = event.mappingID();
  if (const auto& bytes = event.serializedDataObjectBytes()) input.payload = std::span<const uint8_t>(*bytes);
  if (const auto& clock = event.clockSnapshot()) input.clockSnapshot = clockValuesOf(*clock);
  // The pointer is taken only when the custom bytes test true, so an input with no extras carries
  // a null pointer.
  if (event.customBytes()) input.customBytes = &event.customBytes();
  return input;
}

// Null entries in the list are skipped. The writer knows its size before writing, so gzip is fed
// piece by piece. The gzip form is used only when it is strictly smaller: a 1000-byte request that
// gzips to 1200 bytes goes out plain.
std::vector<uint8_t> VDZLGXBatchRequestBodyOfEvents(const VDZCOREventList& events) {
  std::vector<VDZLGXEventInput> inputs;
  inputs.reserve(events.size());
  for (const auto& event : events) {
    if (event) inputs.push_back(VDZLGXEventInputOf(*event));
  }
  const VDZLGXBatchRequestWriter writer(inputs, VDZLGXCurrentDesktopClientFacts(),
                                        [] { return clockValuesOf(*VDZCORClock::snapshot()); });
  auto gzipped = VDZLGXCompressionHelper::gzippedPieces(
      writer.size(), [&writer](const auto& write) { writer.writeTo(write); });
  if (gzipped && gzipped->size() < writer.size()) {
    return std::move(*gzipped);
  }
  // The compressed buffer is freed before the plain copy is built, so the two are never held
  // together.
  gzipped.reset();
  std::vector<uint8_t> bytes;
  bytes.reserve(writer.size());
  writer.writeTo([&bytes](std::span<const uint8_t> piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); });
  return bytes;
}

// Dropped-event counters are filled only when per-log-source metrics exist; otherwise that field
// keeps its default.
VDZLGXMetricsInput VDZLGXMetricsInputOf(const VDZCORMetrics& metrics) {
  VDZLGXMetricsInput input;
  input.collectionStartSeconds = metrics.collectionStartDate();
  input.collectionEndSeconds = metrics.collectionEndDate();
  if (metrics.logSourceMetrics()) {
    input.droppedEventCounterByLogSource = metrics.logSourceMetrics()->droppedEventCounterByLogSource();
  }
  input.currentCacheSize = metrics.currentCacheSize();
  input.maxCacheSize = metrics.maxCacheSize();
  input.bundleIdentifier = metrics.bundleID();
  return input;
}

// Null metrics give no event, and a failed create is passed through as null, so callers must test
// the result.
std::shared_ptr<VDZCOREvent> VDZLGXEventWithMetrics(std::shared_ptr<const VDZCORMetrics> metrics,
                                                    std::int64_t target) {
  if (!metrics) return nullptr;
  auto event = VDZCOREvent::create(kVDZLGXMetricsMappingID, target);
  if (event) event->setDataObject(std::make_shared<MetricsDataObject>(std::move(metrics)));
  return event;
}

// Each setter here goes through the copy, change and put-back helper; each getter reads the
// event's custom bytes directly.
void VDZLGXSetNeedsNetworkConnectionInfoPopulated(VDZCOREvent& event, bool needed) {
  changeCustomBytes(event, [&](VDZLGXCustomBytes& bytes) { VDZLGXSetNeedsNetworkConnectionInfoPopulated(bytes, needed); });
}

bool VDZLGXNeedsNetworkConnectionInfoPopulated(const VDZCOREvent& event) {
  return VDZLGXNeedsNetworkConnectionInfoPopulated(event.customBytes());
}

void VDZLGXSetNetworkConnectionInfoData(VDZCOREvent& event, std::span<const uint8_t> data) {
  changeCustomBytes(event, [&](VDZLGXCustomBytes& bytes) { VDZLGXSetNetworkConnectionInfoData(bytes, data); });
}

std::optional<std::vector<uint8_t>> VDZLGXNetworkConnectionInfoData(const VDZCOREvent& event) {
  return VDZLGXNetworkConnectionInfoData(event.customBytes());
}

void VDZLGXSetEventCode(VDZCOREvent& event, std::optional<int64_t> eventCode) {
  changeCustomBytes(event, [&](VDZLGXCustomBytes& bytes) { VDZLGXSetEventCode(bytes, eventCode); });
}

std::optional<int64_t> VDZLGXEventCode(const VDZCOREvent& event) { return VDZLGXEventCode(event.customBytes()); }

// After this call, every line the upload messages log goes through consoleSink.
void VDZLGXInstallConsoleLogSink() { vdzlgx_log::setSink(&consoleSink); }
