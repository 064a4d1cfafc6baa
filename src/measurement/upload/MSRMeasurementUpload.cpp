/*
 * Builds the upload engine and supplies its swappable hooks. The constructor requires the
 * database, remote config, persisted config, audience, scheduler and links. It makes an upload
 * alarm on the scheduler's worker queue when none is given. The monitor, reachability check,
 * random source and request URL each fall back to a default when their hook is empty.
 */
#include "measurement/upload/MSRMeasurementUpload.h"

#include <random>

#include "measurement/core/MSRAlarm.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRScheduler.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Exceptions.h"

std::shared_ptr<MSRMeasurementUpload> MSRMeasurementUpload::make(MSRMeasurementUploadParts parts) {
  return std::make_shared<MSRMeasurementUpload>(std::move(parts));
}

MSRMeasurementUpload::MSRMeasurementUpload(MSRMeasurementUploadParts parts) : parts_(std::move(parts)) {
  PLATFORM_PARAMETER_ASSERT(parts_.database && parts_.remoteConfig && parts_.persistedConfig && parts_.audience &&
                        parts_.scheduler && parts_.links);
  if (!parts_.alarm) parts_.alarm = MSRAlarm::make(parts_.scheduler->workerQueue(), "upload", parts_.monitor);
}

MSRMeasurementUpload::~MSRMeasurementUpload() { parts_.alarm->cancel(); }

MSRMonitor& MSRMeasurementUpload::monitor() const {
  return parts_.monitor != nullptr ? *parts_.monitor : MSRMonitor::shared();
}

std::uint32_t MSRMeasurementUpload::randomBelow(std::uint32_t rate) const {
  // Rate 0 has no valid result, and rate - 1 would wrap to the largest uint32 in the distribution,
  // so it returns 0 early.
  if (rate == 0) return 0;
  // An injected source may return values at or above rate, and the modulo folds them back; e.g. 17
  // with rate 10 gives 7.
  if (parts_.randomBelow) return parts_.randomBelow(rate) % rate;
  // One generator per thread, seeded once from the system device and never shared between threads.
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, rate - 1)(generator);
}

bool MSRMeasurementUpload::networkConnected() const {
  if (parts_.isNetworkConnected) return parts_.isNetworkConnected();
  return parts_.network && parts_.network->isNetworkConnected();
}

// The boot-time clock counts sleep and never jumps with the wall clock, so a suspension measured on it
// lasts its hour however the user sets the time.
double MSRMeasurementUpload::secondsSinceBoot() const { return platform::clock::timeSinceBoot(); }

void MSRMeasurementUpload::setSuspendedUploadTimestamp(double secondsSinceBoot) {
  // 0 is the lift signal, so a suspension cannot be recorded at exactly second zero since boot.
  if (secondsSinceBoot == 0) {
    suspendedSince_.reset();
  } else {
    suspendedSince_ = secondsSinceBoot;
  }
}

std::string MSRMeasurementUpload::requestURL(const std::string& url) const {
  return parts_.requestURL ? parts_.requestURL(url) : url;
}
