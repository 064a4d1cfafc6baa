/*
 * Connects the engine's upload scheduling to the upload library. upload() builds one
 * MSRMeasurementUpload from the assembled engine's database, remote configuration, persisted
 * configuration, audience, scheduler and alarm, plus this peer's network client, hooks and an
 * engine-links adapter, and caches it. Every scheduler method fetches upload() and forwards to it.
 * While the engine lacks its database or remote configuration, the void methods do nothing and the
 * queries answer false.
 */
#include "measurement/analytics/MSRUploadPeer.h"

#include "app-configuration/DZOBundleUtil.h"
#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/analytics/MSRUploadEngineLinksAdapter.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/upload/MSRMeasurementUpload.h"

MSRUploadPeer::MSRUploadPeer(MSRUploadPeerHooks hooks)
    : hooks_(std::move(hooks)), network_(DUUNetwork::initWithReachabilityHost(kMSRMeasurementHost)) {}

std::shared_ptr<MSRMeasurementUpload> MSRUploadPeer::upload() {
  // Once built, the cached upload is returned as is, so later changes to the engine's components
  // do not reach it.
  if (upload_) return upload_;
  const auto engine = MSRAssembledEngine();
  // Nothing is cached on this path, so a later call retries once the engine has its database and
  // remote configuration.
  if (!engine || !engine->database() || !engine->remoteConfigInstance()) return nullptr;
  MSRMeasurementUploadParts parts;
  parts.database = engine->database();
  parts.remoteConfig = engine->remoteConfigInstance();
  parts.persistedConfig = engine->persistedConfig();
  parts.audience = engine->audience();
  // The engine lives as long as the process; the scheduler is shared under its ownership.
  parts.scheduler = std::shared_ptr<MSRScheduler>(engine, &engine->scheduler());
  parts.network = network_;
  parts.alarm = engine->alarm();
  parts.links = std::make_shared<MSRUploadEngineLinksAdapter>();
  // The hooks are copied as given; an empty function is passed through and the upload falls back
  // as the header describes.
  parts.isNetworkConnected = hooks_.isNetworkConnected;
  parts.requestURL = hooks_.requestURL;
  // Without a main bundle the identifier keeps the default of the parts structure.
  if (const auto bundle = DZOBundleUtil::mainBundle()) parts.bundleIdentifier = bundle->bundleIdentifier();
  // If make answers empty, upload_ stays empty and the next call tries to build again.
  upload_ = MSRMeasurementUpload::make(std::move(parts));
  return upload_;
}

void MSRUploadPeer::updateSchedule() {
  if (auto current = upload()) current->updateSchedule();
}

void MSRUploadPeer::fetchRemoteConfig() {
  if (auto current = upload()) current->fetchRemoteConfig();
}

void MSRUploadPeer::uploadData() {
  if (auto current = upload()) current->uploadData();
}

bool MSRUploadPeer::isNetworkReadyForRequest() {
  // False while there is no upload object yet, so callers treat the network as not ready.
  auto current = upload();
  return current && current->isNetworkReadyForRequest();
}

bool MSRUploadPeer::isNetworkRequestPending() {
  auto current = upload();
  return current && current->isNetworkRequestPending();
}

void MSRUploadPeer::setNetworkRequestPending(bool pending) {
  if (auto current = upload()) current->setNetworkRequestPending(pending);
}

void MSRUploadPeer::setSuspendedUploadTimestamp(double secondsSinceBoot) {
  if (auto current = upload()) current->setSuspendedUploadTimestamp(secondsSinceBoot);
}
