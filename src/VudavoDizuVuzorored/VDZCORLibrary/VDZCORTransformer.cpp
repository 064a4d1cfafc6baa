/*
 * Takes each sent event through the client's transformers on one serial queue, then stores the
 * result with the storage the registrar has for the event's target. A background task is opened
 * before the work is queued. It is closed after the completion runs, or by the expiration handler
 * if the system ends it first. Both paths exchange the shared identifier with the invalid one, so
 * the real identifier is ended once and the later call passes the invalid one. Terminating waits
 * for the queue to drain.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransformer.h"

#include <atomic>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegistrar.h"

std::shared_ptr<VDZCORTransformer> VDZCORTransformer::sharedInstance() {
  static auto* shared =
      new std::shared_ptr<VDZCORTransformer>(std::make_shared<VDZCORTransformer>(VDZCORApplication::sharedApplication()));
  return *shared;
}

VDZCORTransformer::VDZCORTransformer(std::shared_ptr<VDZCORApplicationProtocol> application)
    : eventWritingQueue_(platform::dispatch::Queue::serial("com.duzeva.VDZCORTransformer")),
      application_(std::move(application)) {}

void VDZCORTransformer::transformEvent(std::shared_ptr<VDZCOREvent> event, VDZCORTransformerList transformers,
                                       VDZCORStorageProtocol::StoreCompletion completion) {
  VDZCORAssert(event != nullptr, "You can't write a nil event");
  // Atomic so that the expiration handler and the wrapper, whichever runs, each take the
  // identifier by exchange.
  auto task = std::make_shared<std::atomic<VDZCORBackgroundIdentifier>>(kVDZCORBackgroundIdentifierInvalid);
  auto application = application_;
  *task = application->beginBackgroundTaskWithName("VDZTransformer", [application, task] {
    application->endBackgroundTask(task->exchange(kVDZCORBackgroundIdentifierInvalid));
  });
  VDZCORStorageProtocol::StoreCompletion wrapper = [completion = std::move(completion), application, task](
                                                       bool wasWritten, std::optional<platform::Error> error) {
    if (completion) completion(wasWritten, std::move(error));
    // Runs after the caller's completion, so the app is kept alive while that completion works.
    application->endBackgroundTask(task->exchange(kVDZCORBackgroundIdentifierInvalid));
  };
  eventWritingQueue_.async([event = std::move(event), transformers = std::move(transformers),
                            wrapper = std::move(wrapper)] {
    std::shared_ptr<VDZCOREvent> transformed = event;
    for (const auto& transformer : transformers) {
      // An empty entry ends the chain after logging; the event is reported as not written, with no
      // error.
      if (!transformer) {
        VDZCORConsoleLog(kVDZCORMCTransformerDoesntImplementTransform, kVDZCORLoggingLevelErrors,
                         "Transformer doesn't implement transformVDZEvent: %@", "(null)");
        wrapper(false, std::nullopt);
        return;
      }
      VDZCORLogDebug("Applying a transformer to event %@", event);
      transformed = transformer->transformVDZEvent(event);
      // A drop by any transformer ends the chain with (false, no error): dropping is not treated
      // as a failure.
      if (!transformed) {
        wrapper(false, std::nullopt);
        return;
      }
    }
    // The target is read from the submitted event, not the transformed one, so a transformer
    // cannot send an event to another target.
    const std::int64_t target = event ? event->target() : 0;
    auto storage = VDZCORRegistrar::sharedInstance()->storageForTarget(target);
    if (!storage) {
      // A caller waiting for its event (an urgent crash upload) must hear that nothing will store it.
      wrapper(false, platform::Error::withDescription(kVDZCORTransformerErrorDomain, -1,
                                                      platform::format("No storage is registered for target %ld",
                                                                       target)));
      return;
    }
    // The storage gets the wrapper, which runs the caller's completion and then ends the
    // background task.
    storage->storeEvent(transformed, wrapper);
  });
}

bool VDZCORTransformer::appWillTerminate(const std::shared_ptr<VDZCORApplicationProtocol>&) {
  // An empty synchronous task returns only once every earlier-queued event has been through its
  // closure.
  eventWritingQueue_.sync([] {});
  return true;
}
