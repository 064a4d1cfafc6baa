#pragma once
// What the edge reporters ask of the engine and the analytics entry, answered by the shared engine, the
// facade and the upload peer (which owns the network client and the pending-request state).
#include <memory>

#include "measurement/reporters/MSRReporterEngineLinks.h"

class MSRUploadPeer;

std::shared_ptr<MSRReporterEngineLinks> MSRMakeReporterEngineLinks(std::shared_ptr<MSRUploadPeer> upload);
