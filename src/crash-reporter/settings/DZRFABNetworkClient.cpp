/*
 * Sends HTTP requests through a configurable transport and tracks each live transfer under a
 * numeric key, so invalidateAndCancel() can cancel it. Every result is delivered on the delegate
 * queue. On completion, taskCompleted() asks the response handler whether to retry. A retry is
 * rescheduled on the retry queue after an exponential, jittered delay, and goes back through
 * startTask() with the try count raised. Download tasks write the body to a temporary file that
 * exists only while the caller's completion runs.
 */
#include "crash-reporter/settings/DZRFABNetworkClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "crash-reporter/settings/DZRNetworkResponseHandler.h"
#include "platform/files/Files.h"
#include "platform/http/UrlErrors.h"

using platform::Error;
using platform::http::HttpResult;
namespace dispatch = platform::dispatch;

namespace {

// Writes the body to a new file (0600) in the folder.
platform::Result<std::filesystem::path> writeTemporaryFile(const std::filesystem::path& directory,
                                                           const platform::http::Data& body) {
  // mkostemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the pattern.
  std::string pattern = (directory / "dzr-download-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return platform::files::posixError(errno, "create", directory);
  const std::filesystem::path path(name.data());
  std::size_t written = 0;
  while (written < body.size()) {
    const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    // A write interrupted before copying anything is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write may leave errno at 0, so EIO stands in to keep the error meaningful. The
      // partial file is removed either way.
      const int saved = errno ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return platform::files::posixError(saved, "write", path);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    return platform::files::posixError(saved, "close", path);
  }
  return path;
}

}  // namespace

std::shared_ptr<DZRFABNetworkClient> DZRFABNetworkClient::make(std::optional<dispatch::Queue> delegateQueue,
                                                               Configuration configuration) {
  // A missing transport falls back to the shared one. If even that is absent, no client can be
  // made and null is returned.
  if (!configuration.transport) configuration.transport = platform::http::HttpTransport::shared();
  if (!configuration.transport) return nullptr;
  auto queue = delegateQueue ? *delegateQueue : dispatch::Queue::serial("com.duzeva.dazozova.dazuvazorir.network");
  return std::shared_ptr<DZRFABNetworkClient>(new DZRFABNetworkClient(std::move(queue), std::move(configuration)));
}

DZRFABNetworkClient::DZRFABNetworkClient(dispatch::Queue delegateQueue, Configuration configuration)
    : delegateQueue_(std::move(delegateQueue)), configuration_(std::move(configuration)) {
  if (configuration_.downloadDirectory.empty()) {
    std::error_code ec;
    // temp_directory_path reports failure through ec instead of throwing, and "/tmp" is used then.
    configuration_.downloadDirectory = std::filesystem::temp_directory_path(ec);
    if (ec) configuration_.downloadDirectory = "/tmp";
  }
  if (!configuration_.random) {
    configuration_.random = [] {
      // drand48 keeps one state for the process, unguarded.
      static auto* lock = new std::mutex;
      std::lock_guard guard(*lock);
      // With this default, random() returns values in [0, 1).
      return ::drand48();
    };
  }
  // Retries wait on the default-priority global queue unless the configuration supplies another.
  if (!configuration_.retryQueue) configuration_.retryQueue = dispatch::Queue::global(dispatch::QoS::Default);
}

// Running tasks hold the client, so by now none is left; the session simply ends.
DZRFABNetworkClient::~DZRFABNetworkClient() = default;

void DZRFABNetworkClient::startDataTaskWithRequest(Request request, std::uint64_t retryLimit, std::uint64_t tries,
                                                   DataCompletion completion) {
  startTask(std::move(request), retryLimit, tries,
            [completion = std::move(completion)](HttpResult result, std::optional<Error> error) {
              // The data variant hands the body to the caller as received. Only the download
              // variant writes to disk.
              completion(std::move(result.body), std::move(result.response), std::move(error));
            });
}

void DZRFABNetworkClient::startDataTaskWithRequest(Request request, std::uint64_t retryLimit,
                                                   DataCompletion completion) {
  // A fresh request starts at 0 tries.
  startDataTaskWithRequest(std::move(request), retryLimit, 0, std::move(completion));
}

void DZRFABNetworkClient::startDataTaskWithRequest(Request request, DataCompletion completion) {
  startDataTaskWithRequest(std::move(request), kDefaultRetryLimit, std::move(completion));
}

void DZRFABNetworkClient::startDownloadTaskWithRequest(Request request, std::uint64_t retryLimit,
                                                       std::uint64_t tries, DownloadCompletion completion) {
  startTask(std::move(request), retryLimit, tries,
            [completion = std::move(completion), directory = configuration_.downloadDirectory](
                HttpResult result, std::optional<Error> error) {
              // With no response there is no body to save, so the caller gets no file, along with
              // whatever error the task produced.
              if (error || !result.response) {
                completion(std::nullopt, std::move(result.response), std::move(error));
                return;
              }
              auto file = writeTemporaryFile(directory, result.body);
              if (!file.ok()) {
                completion(std::nullopt, std::move(result.response), file.error());
                return;
              }
              // The path is valid only during this call: the file is deleted right after the
              // completion returns, and any removal error is ignored.
              completion(file.value(), std::move(result.response), std::nullopt);
              std::error_code ignored;
              std::filesystem::remove(file.value(), ignored);
            });
}

void DZRFABNetworkClient::startDownloadTaskWithRequest(Request request, std::uint64_t retryLimit,
                                                       DownloadCompletion completion) {
  startDownloadTaskWithRequest(std::move(request), retryLimit, 0, std::move(completion));
}

void DZRFABNetworkClient::startDownloadTaskWithRequest(Request request, DownloadCompletion completion) {
  startDownloadTaskWithRequest(std::move(request), kDefaultRetryLimit, std::move(completion));
}

void DZRFABNetworkClient::startTask(Request request, std::uint64_t retryLimit, std::uint64_t tries, Finish finish) {
  std::uint64_t key = 0;
  {
    std::lock_guard lock(mutex_);
    if (!invalidated_) {
      // Keys start at 1, so 0 is left to mean "not registered, the client is invalidated".
      key = ++nextTaskKey_;
      running_.emplace(key, std::nullopt);
    }
  }
  auto noTask = [&] {
    // The failure is posted asynchronously on the delegate queue, so the caller never gets its
    // completion re-entrantly from inside startTask().
    delegateQueue_.async([finish = std::move(finish)] {
      finish(HttpResult{}, DZRNetworkResponseHandler::errorForCode(DZRNetworkErrorNoTask));
    });
  };
  if (key == 0) {
    noTask();
    return;
  }
  auto self = shared_from_this();
  const Request sent = request;
  // The transport callback holds a copy of finish, so the original is still available if the
  // transport refuses the request. The callback also holds the client, which keeps it alive while
  // transfers run.
  auto id = configuration_.transport->start(
      sent, [self, key, request = std::move(request), retryLimit, tries, finish](HttpResult result) mutable {
        {
          std::lock_guard lock(self->mutex_);
          // Unregistered before the result is queued, so invalidateAndCancel() no longer tries to
          // cancel a transfer that has already ended.
          self->running_.erase(key);
        }
        self->delegateQueue_.async([self, request = std::move(request), retryLimit, tries, finish = std::move(finish),
                                    result = std::move(result)]() mutable {
          self->taskCompleted(request, retryLimit, tries, std::move(finish), std::move(result));
        });
      });
  std::lock_guard lock(mutex_);
  auto entry = running_.find(key);
  if (!id) {
    // The transport refused the request: its completion never runs.
    running_.erase(key);
    noTask();
    return;
  }
  // If the transfer already completed and erased its entry before start() returned, there is
  // nothing to record.
  if (entry != running_.end()) entry->second = *id;
}

void DZRFABNetworkClient::taskCompleted(const Request& request, std::uint64_t retryLimit, std::uint64_t tries,
                                        Finish finish, HttpResult result) {
  const Response response = result.response;
  DZRNetworkResponseHandler::handleCompletedResponse(
      response, request, result.error, [&](bool retry, std::optional<Error> error) {
        if (!retry) {
          finish(std::move(result), std::move(error));
          return;
        }
        // tries counts retries already made. With retryLimit 1, the first attempt (tries 0) may
        // retry, and the second (tries 1) ends with RetryLimitReached, carrying the limit and the
        // failing URL.
        if (tries >= retryLimit) {
          finish(HttpResult{}, DZRNetworkResponseHandler::errorForCode(
                                   DZRNetworkErrorRetryLimitReached,
                                   {{kDZRNetworkErrorRetryLimitKey, platform::Value(retryLimit)},
                                    {platform::http::kURLErrorFailingURLStringKey, platform::Value(request.url)}}));
          return;
        }
        // The retry re-enters startTask(). A client invalidated in the meantime then answers with
        // the no-task error instead of sending again.
        runAfterRetryValueFromResponse(response, tries,
                                       [self = shared_from_this(), request, retryLimit, tries, finish]() mutable {
                                         self->startTask(std::move(request), retryLimit, tries + 1, std::move(finish));
                                       });
      });
}

void DZRFABNetworkClient::runAfterRetryValueFromResponse(const Response& response, std::uint64_t attempts,
                                                         const dispatch::Queue& queue, dispatch::Task block) {
  const double delay = computeDelayForResponse(response, attempts);
  // Whole nanoseconds, as the delay is scheduled.
  const double seconds = std::floor(delay * 1e9) / 1e9;
  queue.after(seconds, std::move(block));
}

void DZRFABNetworkClient::runAfterRetryValueFromResponse(const Response& response, std::uint64_t attempts,
                                                         dispatch::Task block) {
  runAfterRetryValueFromResponse(response, attempts, *configuration_.retryQueue, std::move(block));
}

double DZRFABNetworkClient::computeDelayForResponse(const Response& response, std::uint64_t retryCount) {
  // The base is never below 2. For example, a retry value of 0 with retryCount 0 or 1 gives 2 ×
  // jitter, and retryCount 3 gives 8 × jitter.
  const double base = std::max(DZRNetworkResponseHandler::retryValueForResponse(response), 2.0);
  const double exponent = static_cast<double>(std::max<std::uint64_t>(retryCount, 1));
  const double delay = std::pow(base, exponent) * generateRandomJitter();
  // A NaN or infinite product falls back to the maximum delay. Any other value is capped at that
  // maximum.
  if (!std::isfinite(delay)) return DZRNetworkResponseHandler::kMaximumRetryDelaySeconds;
  return std::min(delay, DZRNetworkResponseHandler::kMaximumRetryDelaySeconds);
}

double DZRFABNetworkClient::generateRandomJitter() { return randomDoubleWithMin(kJitterMin, kJitterMax); }

double DZRFABNetworkClient::randomDoubleWithMin(double min, double max) {
  // Maps the configured random value linearly onto [min, max). With the default source, results
  // stay within [kJitterMin, kJitterMax).
  return min + configuration_.random() * (max - min);
}

void DZRFABNetworkClient::invalidateAndCancel() {
  std::vector<platform::http::TransferId> ids;
  {
    std::lock_guard lock(mutex_);
    // Set before the transfers are collected, so no task registered afterwards can slip past the
    // cancel loop.
    invalidated_ = true;
    for (const auto& [key, id] : running_) {
      if (id) ids.push_back(*id);
    }
  }
  // Cancels are issued outside the mutex. Tasks whose transfer id was not recorded yet are not in
  // ids and are not cancelled here.
  for (auto id : ids) configuration_.transport->cancel(id);
}

bool DZRFABNetworkClient::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}
