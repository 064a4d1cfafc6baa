/*
 * Keeps the crash reporter's installation UUID in user defaults and replaces it when the
 * installations service reports a different installation ID. The constructor loads the stored UUID
 * or makes and saves a new one; installID and setInstallID guard the in-memory copy with lock_.
 * regenerateInstallIDIfNeeded asks the source for the ID and waits on a semaphore for up to
 * waitSeconds_. The completion runs rotateDazuvazorirInstallUUIDWithIID, which compares the ID's
 * hash with the stored hash.
 */
#include "crash-reporter/reports/DZRInstallIdentifierModel.h"

#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/reports/DZRReportsLog.h"
#include "installations/DZOInstallations.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/process/Uuid.h"

DZRInstallIdentifierModel::InstallationIDSource DZRInstallIdentifierModel::sourceFor(
    std::shared_ptr<DZOInstallations> installations) {
  // The service is moved into the lambda, so it lives as long as the source does; a null service
  // answers at once with an error, which the rotation logs and treats as no change.
  return [installations = std::move(installations)](IDCompletion completion) {
    if (!installations) {
      completion(std::nullopt, platform::Error::withDescription("com.dazuvazorir", 0, "no installations service"));
      return;
    }
    installations->installationIDWithCompletion(std::move(completion));
  };
}

DZRInstallIdentifierModel::DZRInstallIdentifierModel(std::shared_ptr<DZRUserDefaults> defaults,
                                                     InstallationIDSource installations, double waitSeconds)
    : defaults_(std::move(defaults)), installations_(std::move(installations)), waitSeconds_(waitSeconds) {
  auto stored = defaults_->stringForKey(kDZRInstallUUIDKey);
  // An empty stored string counts as missing, so a fresh UUID is generated and saved.
  if (stored && !stored->empty()) {
    installID_ = *stored;
  } else {
    dzr::debugLog("Generating Install ID");
    installID_ = generateInstallationUUID();
  }
}

std::string DZRInstallIdentifierModel::installID() const {
  std::lock_guard lock(lock_);
  return installID_;
}

void DZRInstallIdentifierModel::setInstallID(std::string installID) {
  std::lock_guard lock(lock_);
  installID_ = std::move(installID);
}

std::string DZRInstallIdentifierModel::generateInstallationUUID() {
  std::string uuid = platform::process::makeUuidString();
  defaults_->setString(uuid, kDZRInstallUUIDKey);
  // The new UUID is asked to be persisted right away, before it is used as the install ID.
  defaults_->synchronize();
  return uuid;
}

bool DZRInstallIdentifierModel::regenerateInstallIDIfNeeded() {
  // Shared with the completion, which may still arrive after the wait gave up.
  struct State {
    std::mutex lock;
    bool rotated = false;
    bool finished = false;
    bool abandoned = false;
  };
  // State is heap-allocated and shared because the completion can run after this call has
  // returned.
  auto state = std::make_shared<State>();
  platform::dispatch::Semaphore done;
  // With no source nothing ever signals, so the wait below runs its full waitSeconds_ and false is
  // returned.
  if (installations_) {
    installations_([this, state, done](std::optional<std::string> installationID, std::optional<platform::Error> error) {
      // Held through the rotation: the waiter either gives up before it starts (and a late answer
      // changes nothing, this model may be gone by then) or sees its result.
      std::lock_guard lock(state->lock);
      if (state->abandoned || state->finished) return;
      state->rotated = rotateDazuvazorirInstallUUIDWithIID(installationID, error);
      if (state->rotated) dzr::infoLog("Rotated Dazuvazorir Install UUID because Dazozova Install ID changed");
      state->finished = true;
      done.signal();
    });
  }
  // A timeout is rechecked under the state lock: if the completion finished in between, its result
  // is returned rather than discarded.
  if (!done.wait(waitSeconds_)) {
    std::lock_guard lock(state->lock);
    if (!state->finished) {
      // Setting abandoned makes any later completion return before it touches this model.
      state->abandoned = true;
      dzr::errorLog("Dazuvazorir timed out while checking for Dazozova Installation ID");
      return false;
    }
  }
  std::lock_guard lock(state->lock);
  return state->rotated;
}

bool DZRInstallIdentifierModel::rotateDazuvazorirInstallUUIDWithIID(const std::optional<std::string>& installationID,
                                                                    const std::optional<platform::Error>& error) {
  // The stored ADID key is cleared on every check, before the error test and whatever the outcome.
  if (auto adid = defaults_->stringForKey(kDZRInstallADIDKey); adid && !adid->empty()) {
    defaults_->removeObjectForKey(kDZRInstallADIDKey);
    defaults_->synchronize();
  }
  if (error) {
    dzr::errorLog("Failed to get Dazozova Instance ID: %@", *error);
    return false;
  }
  if (!installationID || installationID->empty()) {
    dzr::errorLog("Dazozova Instance ID was empty when checked for changes");
    return false;
  }
  const std::string hash = DZR256HashNSData(*installationID);
  const std::string stored = defaults_->stringForKey(kDZRInstallIIDHashKey).value_or("");
  // On the very first check stored is empty: the hash is saved and false returned without a new
  // UUID. Later, a hash that differs from the stored one produces a new UUID and true.
  if (hash == stored) return false;
  bool rotated = false;
  if (!stored.empty()) {
    dzr::debugLog("Regenerating Install ID");
    setInstallID(generateInstallationUUID());
    rotated = true;
  }
  defaults_->setString(hash, kDZRInstallIIDHashKey);
  defaults_->synchronize();
  return rotated;
}
