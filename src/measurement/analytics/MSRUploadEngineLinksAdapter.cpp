#include "measurement/analytics/MSRUploadEngineLinksAdapter.h"

#include "measurement/analytics/MSRAdSignalsPeer.h"
#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/identity/MSRIdentity.h"
#include "measurement/purchases/MSRAdSignals.h"

bool MSRUploadEngineLinksAdapter::setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) {
  const auto engine = MSRAssembledEngine();
  return engine && engine->setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

bool MSRUploadEngineLinksAdapter::hasDataToUpload() {
  const auto engine = MSRAssembledEngine();
  return engine && engine->hasDataToUpload();
}

// An on-device conversion query that found the network busy runs once the upload that held it finished.
bool MSRUploadEngineLinksAdapter::takePostponedConversionRequest() {
  const auto services = MSRAssembledAdSignals();
  return services && services->takePSMRequestPostponed();
}

void MSRUploadEngineLinksAdapter::retrieveConversionResponse() {
  if (const auto services = MSRAssembledAdSignals()) services->retrievePSMResponse();
}

// The engine may carry an identity of its own; the bundle names the one it records with.
std::optional<std::string> MSRUploadEngineLinksAdapter::appInstanceID() {
  const auto engine = MSRAssembledEngine();
  if (engine && engine->identity()) return engine->identity()->appInstanceID();
  return MSRUploadEngineLinks::appInstanceID();
}
