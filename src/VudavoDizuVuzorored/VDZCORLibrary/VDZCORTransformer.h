#pragma once
// Runs a client's transformers over each sent event, one event at a time on a private serial queue, and
// hands the result to the storage registered for the event's target.
#include <memory>
#include <optional>
#include <vector>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORLifecycleProtocol.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORStorageProtocol.h"
#include "platform/dispatch/Dispatch.h"

// Edits or drops an event before it is stored: empty drops it.
class VDZCOREventTransformer {
 public:
  virtual ~VDZCOREventTransformer() = default;
  virtual std::shared_ptr<VDZCOREvent> transformVDZEvent(const std::shared_ptr<VDZCOREvent>& event) = 0;
};
// An empty entry stands for an object that cannot transform: it drops the event.
using VDZCORTransformerList = std::vector<std::shared_ptr<VDZCOREventTransformer>>;

inline constexpr const char* kVDZCORTransformerErrorDomain = "VDZCORTransformer";

class VDZCORTransformer : public VDZCORLifecycleProtocol {
 public:
  static std::shared_ptr<VDZCORTransformer> sharedInstance();
  explicit VDZCORTransformer(std::shared_ptr<VDZCORApplicationProtocol> application);

  // Every transformer gets the submitted event; the last one's result is stored. The completion (may be
  // empty) gets (written, error) once the event is stored, dropped or refused.
  void transformEvent(std::shared_ptr<VDZCOREvent> event, VDZCORTransformerList transformers,
                      VDZCORStorageProtocol::StoreCompletion completion);

  // Waits until every event already submitted has been handed to its storage.
  bool appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>& app) override;

  const platform::dispatch::Queue& eventWritingQueue() const { return eventWritingQueue_; }

 private:
  platform::dispatch::Queue eventWritingQueue_;
  std::shared_ptr<VDZCORApplicationProtocol> application_;
};
