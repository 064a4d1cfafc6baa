#include "measurement/analytics/MSRUploadEngineLinksAdapter.h"

#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/identity/MSRIdentity.h"

bool MSRUploadEngineLinksAdapter::setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) {
  const auto engine = MSRAssembledEngine();
  return engine && engine->setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

bool MSRUploadEngineLinksAdapter::hasDataToUpload() {
  const auto engine = MSRAssembledEngine();
  return engine && engine->hasDataToUpload();
}

// The engine may carry an identity of its own; the bundle names the one it records with.
std::optional<std::string> MSRUploadEngineLinksAdapter::appInstanceID() {
  const auto engine = MSRAssembledEngine();
  if (engine && engine->identity()) return engine->identity()->appInstanceID();
  return MSRUploadEngineLinks::appInstanceID();
}
