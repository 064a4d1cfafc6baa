#pragma once
// Connects the engine's upload-scheduler peer to the upload itself. The upload is made after the engine's
// components exist (it takes their database, configuration and audience), so the peer holds it weakly and
// answers "not connected" once it is gone.
#include <memory>

#include "measurement/engine/MSRMeasurementPeers.h"

class MSRMeasurementUpload;

std::shared_ptr<MSRMeasurementUploadScheduler> MSRMeasurementUploadSchedulerFor(
    std::weak_ptr<MSRMeasurementUpload> upload);
