/*
 * Drives one upload of one target as a promise chain on the uploader queue. It tests readiness
 * against the backend's requested wait, tests for cancellation, clears the target's old batches,
 * takes a batch chosen by the upload conditions, adds a metrics event and posts the batch,
 * rebuilding the request on redirects. The wait in the answer is stored with the metadata
 * provider, and the status decides whether the batch's events are deleted or kept. Metrics taken
 * for the upload stay in currentMetrics_ until delivered and are offered back to the controller on
 * failure.
 */
#include "VudavoDizuVuzorored/uploader/VDZLGXUploadOperation.h"

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORPlatform.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORUploader.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXCompressionHelper.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXServerAnswerDecoder.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXTransportBridge.h"
#include "platform/clock/Clock.h"
#include "platform/http/Redirects.h"
#include "platform/http/UrlErrors.h"

#include <charconv>
#include <cmath>

using platform::Error;
using platform::http::Data;
using platform::http::HttpRequest;
using platform::http::HttpResponse;
using platform::http::HttpResult;

namespace {

// Every line of the operation is a debug line unless it says otherwise.
template <class... Args>
void logDebug(std::string_view format, const Args&... args) {
  // Every line goes out at debug level under the debug log code.
  VDZCORConsoleLog(kVDZCORMCDebugLog, kVDZCORLoggingLevelDebug, format, args...);
}

// A wait the backend asked for, in range: negative waits are none, waits beyond the maximum are the
// maximum (a hostile or broken answer must not block a target for ever).
std::uint64_t clampedWaitMillis(double millis) {
  // A NaN fails every comparison, so the negated test turns NaN into no wait as well as -5 or 0.
  if (!(millis > 0)) return 0;  // negative, zero or NaN
  // The ceiling is 86,400,000 ms, so 100,000,000 becomes 86,400,000. Testing first also keeps an
  // out-of-range double from being cast to an integer.
  if (millis >= static_cast<double>(kVDZLGXMaximumWaitMillis)) return kVDZLGXMaximumWaitMillis;
  // The fraction is truncated: 1500.9 becomes 1500.
  return static_cast<std::uint64_t>(millis);
}

// "Retry-After" read as a plain decimal number of seconds, independent of the locale; surrounding
// spaces are allowed, anything else makes it unreadable.
std::optional<double> retryAfterSeconds(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  // An empty or all-blank header is unreadable.
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t");
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  // from_chars does not take a leading '+', so it is stepped over here. A '-' is accepted and
  // gives a negative wait, which the clamp turns into no wait.
  if (*begin == '+') ++begin;
  double seconds = 0;
  // The fixed format rejects exponents, so "1e3" stops before the end and is unreadable. The HTTP
  // date form of Retry-After is also unreadable here.
  auto [stop, status] = std::from_chars(begin, end, seconds, std::chars_format::fixed);
  // A number that is fully read but too large for a double becomes an infinity of its sign, which
  // the clamp maps to the maximum wait or to none.
  if (status == std::errc::result_out_of_range && stop == end) return seconds < 0 ? -HUGE_VAL : HUGE_VAL;
  if (status != std::errc() || stop != end || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// These statuses keep the batch's events for a later try. Every other non-2xx status deletes them.
bool isRetryStatus(long status) { return status == 404 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace

VDZLGXUploadOperation::VDZLGXUploadOperation(std::int64_t target, std::uint64_t conditions, std::string uploadURL,
                                             platform::dispatch::Queue queue,
                                             std::shared_ptr<VDZCORStoragePromiseProtocol> storage,
                                             std::weak_ptr<VDZLGXUploadMetadataProvider> metadataProvider,
                                             std::shared_ptr<VDZCORMetricsControllerProtocol> metricsController,
                                             std::shared_ptr<platform::http::HttpTransport> session,
                                             double requestTimeoutSeconds)
    : target_(target),
      conditions_(conditions),
      uploadURL_(std::move(uploadURL)),
      uploaderQueue_(std::move(queue)),
      storage_(std::move(storage)),
      metadataProvider_(std::move(metadataProvider)),
      metricsController_(std::move(metricsController)),
      uploaderSession_(std::move(session)),
      requestTimeoutSeconds_(requestTimeoutSeconds) {}

// ---- state ------------------------------------------------------------------------------------------

void VDZLGXUploadOperation::setCompletionBlock(Completion completion) {
  std::lock_guard lock(lock_);
  completion_ = std::move(completion);
}

bool VDZLGXUploadOperation::isCancelled() const {
  std::lock_guard lock(lock_);
  return cancelled_;
}

bool VDZLGXUploadOperation::isExecuting() const {
  std::lock_guard lock(lock_);
  return executing_;
}

bool VDZLGXUploadOperation::isFinished() const {
  std::lock_guard lock(lock_);
  return finished_;
}

bool VDZLGXUploadOperation::uploadAttempted() const {
  std::lock_guard lock(lock_);
  return uploadAttempted_;
}

std::string VDZLGXUploadOperation::description() const {
  return platform::format("<VDZLGXUploadOperation: %p target: %ld conditions: %lu>", static_cast<const void*>(this),
                          target_, conditions_);
}

void VDZLGXUploadOperation::startOperation() {
  std::lock_guard lock(lock_);
  executing_ = true;
  finished_ = false;
}

// The completion runs at most once, guarded by completionCalled_. whenFinished is moved out, so a
// second finish finds it empty. Both run outside the lock, so they can call back into isFinished
// and the other getters without deadlocking on the non-recursive mutex.
void VDZLGXUploadOperation::finishOperation() {
  Completion completion;
  std::function<void()> whenFinished;
  {
    std::lock_guard lock(lock_);
    executing_ = false;
    finished_ = true;
    if (!completionCalled_) {
      completionCalled_ = true;
      completion = std::move(completion_);
    }
    whenFinished = std::move(whenFinished_);
  }
  if (completion) completion();
  if (whenFinished) whenFinished();
}

void VDZLGXUploadOperation::cancel() {
  std::lock_guard lock(lock_);
  cancelled_ = true;
  // A running operation is only marked. The chain sees the flag at its two cancellation tests and
  // finishes through its normal end.
  if (!executing_) finished_ = true;
}

void VDZLGXUploadOperation::start(std::function<void()> whenFinished) {
  {
    std::lock_guard lock(lock_);
    // Stored before the chain starts so that finishOperation finds it whenever the chain settles.
    whenFinished_ = std::move(whenFinished);
  }
  startOperation();
  logDebug("Upload operation started: %@", description());
  uploadTarget(target_, conditions_);
}

std::shared_ptr<VDZLGXUploadMetadataProvider> VDZLGXUploadOperation::provider() const {
  return metadataProvider_.lock();
}

platform::Error VDZLGXUploadOperation::genericRejectedPromiseErrorWithReason(const std::string& reason) {
  // Code -1 in the uploader domain, with the reason under the localized failure reason key. This
  // is the rejection used throughout the chain.
  return Error(kVDZLGXUploaderErrorDomain, -1, {{platform::kLocalizedFailureReasonKey, platform::Value(reason)}});
}

// ---- the chain --------------------------------------------------------------------------------------

void VDZLGXUploadOperation::uploadTarget(std::int64_t target, std::uint64_t conditions) {
  // Every step captures self, which keeps the operation alive until the final step has run.
  auto self = shared_from_this();
  const auto application = VDZCORApplication::sharedApplication();
  auto backgroundTask = std::make_shared<std::atomic<VDZCORBackgroundIdentifier>>(kVDZCORBackgroundIdentifierInvalid);
  auto endBackgroundTask = [application, backgroundTask] {
    // The identifier is swapped out atomically, so whichever of the expiration handler and the
    // final step comes first ends the task, and the other sees the invalid identifier and does
    // nothing.
    const VDZCORBackgroundIdentifier identifier = backgroundTask->exchange(kVDZCORBackgroundIdentifierInvalid);
    if (identifier != kVDZCORBackgroundIdentifierInvalid) application->endBackgroundTask(identifier);
  };
  backgroundTask->store(application->beginBackgroundTaskWithName(kVDZLGXBackgroundTaskName, endBackgroundTask));

  const auto& q = uploaderQueue_;
  auto storage = storage_;
  // Each step runs only if the one before it resolved. Batches left for the target are removed
  // first with false, the same flag used when events are kept for later, before a new batch is
  // formed.
  isReadyToUploadTarget(target, conditions)
      .then(q, [self] { return self->continueUnlessCancelled(); })
      .then(q, [storage, target] { return storage->removeAllBatchesForTarget(target, false); })
      .then(q, [storage, target] { return storage->hasEventsForTarget(target); })
      .then(q,
            [storage, target, conditions](bool hasEvents) -> DZPResolution<VDZCORUploadBatch> {
              // Nothing to send is a rejection. The recover step then finds no metrics to return,
              // and the final step finishes the operation.
              if (!hasEvents) return genericRejectedPromiseErrorWithReason("There are no events to upload.");
              // The batch expires 600 s after the current wall time: a batch taken at 1000 s
              // expires at 1600 s.
              const double expiration = platform::clock::wallTime() + kVDZLGXBatchExpirationSeconds;
              return storage->batchWithEventSelector(eventSelectorTarget(target, conditions), expiration);
            })
      .then(q,
            [self, target](const VDZCORUploadBatch& batch) {
              return self->batchByAddingMetricsEventToBatch(batch, target);
            })
      .then(q,
            [self, storage, target](const VDZCORUploadBatch& batch) -> DZPPromise<void> {
              // This second cancellation test comes just before the network step; uploadAttempted_
              // becomes true only after it.
              if (self->isCancelled()) {
                return DZPPromise<void>::resolvedWith(genericRejectedPromiseErrorWithReason("cancelled"));
              }
              {
                std::lock_guard lock(self->lock_);
                self->uploadAttempted_ = true;
              }
              return self->uploadBatch(batch, target, storage);
            })
      // A failure anywhere ends the upload quietly: the storage keeps what was not confirmed, and metrics
      // taken for a request that never got an answer go back to the controller.
      .recover(q, [self](const Error&) { return self->offerCurrentMetricsBack(); })
      .always(q, [self, endBackgroundTask] {
        // This runs after success or failure: the operation finishes (completion, then
        // whenFinished) before the background task ends.
        self->finishOperation();
        endBackgroundTask();
      });
}

DZPPromise<void> VDZLGXUploadOperation::continueUnlessCancelled() {
  // resolvedWith an error yields a rejected promise, which skips the following steps.
  if (isCancelled()) return DZPPromise<void>::resolvedWith(genericRejectedPromiseErrorWithReason("cancelled"));
  return DZPPromise<void>::resolvedWith(DZPResolution<void>());
}

bool VDZLGXUploadOperation::readyToUploadTarget(std::int64_t target, std::uint64_t conditions) {
  // The tests run in order. No network refuses even a high-priority upload, and high priority
  // skips the backend's wait.
  if (conditions & kVDZCORUploadConditionNoNetwork) {
    logDebug("%@", "LGX: Not ready to upload without a network connection.");
    return false;
  }
  if (conditions & kVDZCORUploadConditionHighPriority) {
    logDebug("%@", "LGX: a high priority event is allowing an upload");
    return true;
  }
  auto metadata = provider();
  std::shared_ptr<const VDZCORClock> nextUploadTime = metadata ? metadata->nextUploadTimeForTarget(target) : nullptr;
  // Ready when the provider is gone, when no time is stored, or when now is after the stored time.
  if (!nextUploadTime || VDZCORClock::snapshot()->isAfter(*nextUploadTime)) {
    logDebug("LGX: can upload to target %ld because the request wait time has transpired", target);
    return true;
  }
  logDebug("LGX: can't upload to target %ld because the backend asked to wait", target);
  return false;
}

DZPPromise<void> VDZLGXUploadOperation::isReadyToUploadTarget(std::int64_t target, std::uint64_t conditions) {
  auto self = shared_from_this();
  return DZPPromise<void>::run(uploaderQueue_, [self, target, conditions]() -> DZPResolution<void> {
    if (self->readyToUploadTarget(target, conditions)) return DZPResolution<void>();
    return genericRejectedPromiseErrorWithReason(platform::format(
        "Target %ld is not ready to upload with condition: %ld", target, static_cast<std::int64_t>(conditions)));
  });
}

VDZCORStorageEventSelector VDZLGXUploadOperation::eventSelectorTarget(std::int64_t target, std::uint64_t conditions) {
  // High priority takes all of the target's events. Otherwise the tiers come from the network
  // conditions, and the set merges duplicates: Wi-Fi plus mobile gives five tiers, mobile alone
  // gives Fast and Default.
  if (conditions & kVDZCORUploadConditionHighPriority) return VDZCORStorageEventSelector::eventSelectorForTarget(target);
  std::set<std::int64_t> tiers;
  if (conditions & kVDZCORUploadConditionWifiData) {
    tiers.insert({kVDZCOREventQoSFast, kVDZCOREventQoSWifiOnly, kVDZCOREventQoSDefault, kVDZCOREventQoSTelemetry,
                  kVDZCOREventQoSUnknown});
  }
  if (conditions & kVDZCORUploadConditionMobileData) tiers.insert({kVDZCOREventQoSFast, kVDZCOREventQoSDefault});
  return VDZCORStorageEventSelector{target, {}, {}, std::move(tiers)};
}

DZPPromise<VDZCORUploadBatch> VDZLGXUploadOperation::batchByAddingMetricsEventToBatch(VDZCORUploadBatch batch,
                                                                                    std::int64_t target) {
  // Without a controller the batch goes unchanged and currentMetrics_ stays empty, so nothing is
  // ever offered back.
  if (!metricsController_) return DZPPromise<VDZCORUploadBatch>::resolvedWith(std::move(batch));
  auto self = shared_from_this();
  return metricsController_->getAndResetMetrics()
      .then(uploaderQueue_,
            [self, batch, target](const std::shared_ptr<VDZCORMetrics>& metrics) {
              {
                std::lock_guard lock(self->lock_);
                // Kept so that the failure paths can hand these metrics back; a 2xx answer clears
                // them.
                self->currentMetrics_ = metrics;
              }
              // Same batch ID, so storage still knows the batch. The metrics event is appended
              // only when the metrics are non-null, since VDZLGXEventWithMetrics gives null
              // otherwise.
              VDZCORUploadBatch withMetrics{batch.batchID, batch.events};
              if (auto event = VDZLGXEventWithMetrics(metrics, target)) withMetrics.events.push_back(std::move(event));
              return withMetrics;
            })
      .recover(uploaderQueue_, [batch](const Error&) { return batch; });
}

DZPPromise<void> VDZLGXUploadOperation::offerCurrentMetricsBack() {
  std::shared_ptr<VDZCORMetrics> metrics;
  {
    std::lock_guard lock(lock_);
    // The metrics are taken out under the lock, so they are offered at most once even though
    // failure paths run in sequence. After uploadBatch's recover has offered them, the chain's
    // recover finds nothing.
    metrics = std::move(currentMetrics_);
    currentMetrics_.reset();
  }
  if (!metrics || !metricsController_) return DZPPromise<void>::resolvedWith(DZPResolution<void>());
  // A rejection from the controller is swallowed, so this promise always resolves.
  return metricsController_->offerMetrics(std::move(metrics)).recover(uploaderQueue_, [](const Error&) {});
}

// ---- sending ----------------------------------------------------------------------------------------

DZPPromise<void> VDZLGXUploadOperation::uploadBatch(VDZCORUploadBatch batch, std::int64_t target,
                                                    std::shared_ptr<VDZCORStoragePromiseProtocol> storage) {
  auto self = shared_from_this();
  const auto& q = uploaderQueue_;
  const std::int64_t batchID = batch.batchID;
  // A send failure means no HTTP answer came. The metrics go back, the events are kept (false),
  // and the original error is raised again, so the response step is skipped and the chain's
  // recover runs. When an answer does come, its wait is stored before the status is judged,
  // whatever the status.
  return sendURLRequestWithBatch(batch, target)
      .recover(q,
               [self, storage, batchID, q](const Error& error) {
                 // No answer: the events stay for a later try.
                 return self->offerCurrentMetricsBack()
                     .then(q, [storage, batchID] { return storage->removeBatchWithID(batchID, false); })
                     .then(q, [error]() -> DZPResolution<VDZLGXDataResponse> { return error; });
               })
      .then(q, [self, batch, storage, target](const VDZLGXDataResponse& response) {
        self->updateNextUploadTimeWithResponse(response, target);
        return self->processResponse(response, batch, storage);
      });
}

DZPPromise<VDZLGXDataResponse> VDZLGXUploadOperation::sendURLRequestWithBatch(const VDZCORUploadBatch& batch,
                                                                              std::int64_t target) {
  using Promise = DZPPromise<VDZLGXDataResponse>;
  // The body is built once and shared by the first request and the redirect rule.
  auto body = std::make_shared<const Data>(VDZLGXBatchRequestBodyOfEvents(batch.events));
  // The body carries the payloads now. The batch's events were read back from their files for this
  // upload alone (they are given back from the files, not from memory), so they let go of theirs: a
  // full store is then not held twice while the request is in flight.
  for (const auto& event : batch.events) {
    // This clears the payloads once they are in the body, since the event inputs point into them.
    if (event) event->setDataObject(nullptr);
  }
  auto request = constructRequestWithURL(uploadURL_, target, *body);
  // No events give an empty body, which constructRequestWithURL refuses.
  if (!request) return Promise::resolvedWith(genericRejectedPromiseErrorWithReason("No request to send."));
  // The request's description leaves its headers out: they hold the API key.
  logDebug("CTT: request containing %lu events for batch: %@ for target: %ld created: %@",
           static_cast<std::uint64_t>(batch.events.size()), batch.batchID, target,
           platform::format("<%@ %@>", request->method, request->url));

  // A null session falls back to the shared transport.
  auto session = uploaderSession_ ? uploaderSession_ : platform::http::HttpTransport::shared();
  auto self = shared_from_this();
  return Promise::async(uploaderQueue_, [self, session, firstBody = std::move(body), request = std::move(*request)](
                                            Promise::Fulfill fulfill, Promise::Reject reject) mutable {
    // A moved endpoint gets the same body again: the rule keeps it, so the transfer need not.
    auto rule = [self, firstBody](const HttpRequest& sent, const HttpResponse& redirect) {
      return self->requestForRedirect(sent, redirect, *firstBody);
    };
    const std::string url = request.url;
    auto transfer = platform::http::RedirectingTransfer::start(
        session, std::move(request), std::move(rule), [fulfill, reject, url](HttpResult result) {
          // A transport error rejects with that error. A result with neither an error nor a
          // response rejects as unknown. Any status is fulfilled, since processResponse judges it.
          if (result.error) return reject(std::move(*result.error));
          if (!result.response) {
            return reject(platform::http::urlError(platform::http::kURLErrorUnknown, "no response", url));
          }
          fulfill(VDZLGXDataResponse{std::move(*result.response), std::move(result.body)});
        },
        platform::http::RedirectingTransfer::SentBody::Dropped);
    // If the transfer could not be created, this rejection is the promise's only outcome.
    if (!transfer) {
      reject(platform::http::urlError(platform::http::kURLErrorUnknown, "the task could not be created", url));
    }
  });
}

// The service's fixed format; its last word names the operating system.
std::string VDZLGXUploadOperation::userAgentForTarget(std::int64_t target) {
  // With the SDK version shown, the result reads "datatransport/0.0.1 <short name>support/0.0.1
  // linux/".
  return platform::format("datatransport/%@ %@support/%@ linux/", kVDZLGXSDKVersion, VDZCORTargetShortName(target),
                          kVDZLGXSDKVersion);
}

std::optional<HttpRequest> VDZLGXUploadOperation::constructRequestWithURL(const std::string& url, std::int64_t target,
                                                                          const Data& data) {
  // The same test applies when a 301 or 302 rebuilds the request, so an empty body is never
  // posted.
  if (data.empty()) {
    logDebug("There was no data to construct a request for target %ld.", target);
    return std::nullopt;
  }
  HttpRequest request;
  request.url = url;
  request.method = "POST";
  request.body = data;
  request.timeoutSeconds = requestTimeoutSeconds_;
  auto metadata = provider();
  // The key header is sent only while the provider is alive and returns a key for the target.
  if (auto key = metadata ? metadata->APIKeyForTarget(target) : std::nullopt) {
    request.headers.set("X-Duzeva-Api-Key", *key);
  }
  // The encoding is read from the body bytes, because the body builder sends gzip only when it is
  // smaller.
  if (VDZLGXCompressionHelper::isGzipped(data)) request.headers.set("Content-Encoding", "gzip");
  request.headers.set("Content-Type", "application/x-protobuf");
  request.headers.set("Accept-Encoding", "gzip");
  request.headers.set("User-Agent", userAgentForTarget(target));
  return request;
}

std::optional<HttpRequest> VDZLGXUploadOperation::requestForRedirect(const HttpRequest& sent,
                                                                     const HttpResponse& redirect,
                                                                     const Data& firstBody) {
  // Other redirects, such as 307 or 308, use the platform's following request. A 301 or 302 is
  // rebuilt below as the same POST.
  if (redirect.statusCode != 301 && redirect.statusCode != 302) {
    auto next = platform::http::followingRequest(sent, redirect);
    // The rule is asked without the sent body: every POST of this operation carried the first body, and a
    // redirect that repeats the method repeats it.
    if (next && next->method == "POST" && next->body.empty() && !next->bodyFile) next->body = firstBody;
    return next;
  }
  // The moved request is the same POST again, with this operation's own target: its API key and agent
  // belong to the request wherever the service moved it.
  if (!platform::http::followingRequest(sent, redirect)) return std::nullopt;  // no target, or https to http
  // The headers come from target_, not from the sent request, so the key and user agent are set
  // again for the new URL.
  return constructRequestWithURL(*redirect.redirectUrl, target_, firstBody);
}

// ---- the answer -------------------------------------------------------------------------------------

void VDZLGXUploadOperation::updateNextUploadTimeWithResponse(const VDZLGXDataResponse& response, std::int64_t target) {
  // The wait is chosen in order: the decoded answer's field, then the Retry-After header, then the
  // default.
  std::optional<std::uint64_t> waitMillis;
  if (!response.body.empty()) {
    auto answer = VDZLGXDecodeServerAnswer(response.body);
    if (!answer.ok()) {
      // A decode error only falls through to the header.
      logDebug("There was a response decoding error: %@", answer.error());
    } else if (answer.value().nextRequestWaitMillis) {
      const std::int64_t millis = *answer.value().nextRequestWaitMillis;
      logDebug("LGX: The backend responded asking to not upload for %lld millis from now.", millis);
      // A present field wins even when it clamps to 0: -100 gives 0, so the next upload is allowed
      // from now on.
      waitMillis = clampedWaitMillis(static_cast<double>(millis));
    }
  }
  if (!waitMillis) {
    if (auto header = response.response.headers.get("Retry-After"); header && !header->empty()) {
      // "120" gives 120,000 ms. An unreadable header falls through to the default.
      if (auto seconds = retryAfterSeconds(*header)) waitMillis = clampedWaitMillis(*seconds * 1000.0);
    }
  }
  if (!waitMillis) {
    logDebug("%@", "LGX: The backend response failed to parse, so the next request won't occur until 15 minutes from now");
    waitMillis = kVDZLGXDefaultWaitMillis;
  }
  // If the provider has gone, the wait is not stored anywhere.
  if (auto metadata = provider()) metadata->setNextUploadTime(VDZCORClock::clockSnapshotInTheFuture(*waitMillis), target);
}

DZPPromise<void> VDZLGXUploadOperation::processResponse(const VDZLGXDataResponse& response,
                                                        const VDZCORUploadBatch& batch,
                                                        std::shared_ptr<VDZCORStoragePromiseProtocol> storage) {
  const long status = response.response.statusCode;
  const auto& q = uploaderQueue_;
  const std::int64_t batchID = batch.batchID;
  if (status >= 200 && status <= 299) {
    logDebug("LGX: batch %@ uploaded. Batch will be deleted.", batchID);
    {
      std::lock_guard lock(lock_);
      // The metrics reached the service, so they are cleared and no later step offers them back.
      currentMetrics_.reset();  // delivered
    }
    return storage->removeBatchWithID(batchID, true);
  }
  if (isRetryStatus(status)) {
    logDebug("LGX: batch %@ upload failed. Batch will attempt to be uploaded later.", batchID);
    // The metrics go back first, then the events are kept for a later try.
    return offerCurrentMetricsBack().then(q, [storage, batchID] { return storage->removeBatchWithID(batchID, false); });
  }
  logDebug("LGX: batch %@ upload failed. Batch will be deleted.", batchID);
  auto offered = offerCurrentMetricsBack();
  // Every other status deletes the events. A 400 also logs them as dropped for an invalid payload,
  // and a failure of that log is ignored, so the deletion still happens.
  if (status == 400 && metricsController_) {
    auto controller = metricsController_;
    // The events are copied into the step because batch is a reference that may not outlive this
    // call.
    offered = offered.then(q, [controller, events = batch.events, q] {
      return controller->logEventsDroppedForReason(kVDZCOREventsDroppedReasonInvalidPayload, events)
          .recover(q, [](const Error&) {});
    });
  }
  return offered.then(q, [storage, batchID] { return storage->removeBatchWithID(batchID, true); });
}
