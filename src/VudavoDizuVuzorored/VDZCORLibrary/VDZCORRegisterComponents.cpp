#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"

#include <mutex>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORLifecycle.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORMetricsController.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploadCoordinator.h"

void VDZCORRegisterTransportComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    VDZCORApplication::sharedApplication();
    VDZCORLifecycle::sharedInstance();
    auto registrar = VDZCORRegistrar::sharedInstance();
    auto storage = VDZCORFlatFileStorage::sharedInstance();
    for (std::int64_t target : {kVDZCORTargetTest, kVDZCORTargetLGX, kVDZCORTargetDZL, kVDZCORTargetCSH,
                                kVDZCORTargetINT}) {
      registrar->registerStorage(storage, target);
    }
    auto metrics = VDZCORMetricsController::sharedInstance();
    registrar->registerMetricsController(metrics, kVDZCORTargetCSH);
    registrar->registerMetricsController(metrics, kVDZCORTargetDZL);
    // Events that outlived their expiry while the program was not running leave the store now, counted by
    // the metrics controller registered above; did-become-active sweeps again later (VDZCORApplication).
    VDZCORUploadCoordinator::sharedInstance()->signalToStoragesToCheckExpirations();
  });
}
