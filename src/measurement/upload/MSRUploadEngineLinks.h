#pragma once
// What bundling, the configuration fetch and the upload ask of the rest of the engine. The engine answers
// the calls that are its own; the identity and consent questions have defaults that read the process's
// shared identity and consent settings, which the engine may keep.
#include <optional>
#include <string>

#include "measurement/events/MSRUserAttribute.h"
#include "measurement/identity/MSRBundleIdentifiers.h"

class MSRUploadEngineLinks {
 public:
  virtual ~MSRUploadEngineLinks() = default;

  // ---- the engine's own ----
  // Stores an internal user property within the per-origin limits (worker queue).
  virtual bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) = 0;
  // Raw events or queued bundles are waiting.
  virtual bool hasDataToUpload() = 0;
  // Ends the optional background task that keeps an upload alive.
  virtual void terminateBackgroundTask() {}
  // True once when the on-device conversion request was postponed until an upload finished; clears it.
  virtual bool takePostponedConversionRequest() { return false; }
  virtual void retrieveConversionResponse() {}

  // ---- identity and consent (defaults: the shared identity and consent settings) ----
  virtual std::string appID();
  virtual std::optional<std::string> appIDFromZEZ();
  virtual std::optional<std::string> appInstanceID();
  virtual std::optional<std::string> consentSignals();
  virtual bool isAnalyticsStorageDenied();
  virtual std::string consentDescription();
  virtual MSRBundleIdentityFacts bundleIdentityFacts();
  // The store receipt is a sandbox receipt.
  virtual bool isSandboxReceipt();
};
