#pragma once
// What the upload asks of the engine, answered by the shared engine.
#include "measurement/upload/MSRUploadEngineLinks.h"

class MSRUploadEngineLinksAdapter final : public MSRUploadEngineLinks {
 public:
  bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) override;
  bool hasDataToUpload() override;
  bool takePostponedConversionRequest() override;
  void retrieveConversionResponse() override;
  std::optional<std::string> appInstanceID() override;
};
