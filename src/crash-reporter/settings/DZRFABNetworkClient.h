#pragma once
// The crash reporter's own HTTP client: data and download tasks over the HTTP layer, retried with
// exponential back-off and jitter (honouring "Retry-After") for retryable transport errors, 5xx, 408,
// 420 and 429. Task completions run on the client's delegate queue; retries are scheduled on the retry
// queue (the global default-priority queue unless configured).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/http/HttpMessage.h"
#include "platform/http/HttpTransport.h"

class DZRFABNetworkClient : public std::enable_shared_from_this<DZRFABNetworkClient> {
 public:
  using Request = platform::http::HttpRequest;
  using Response = std::optional<platform::http::HttpResponse>;
  using DataCompletion =
      std::function<void(platform::http::Data data, Response response, std::optional<platform::Error> error)>;
  // The file holds the body; it is removed once the completion returns.
  using DownloadCompletion = std::function<void(std::optional<std::filesystem::path> temporaryFile,
                                                Response response, std::optional<platform::Error> error)>;

  inline static constexpr std::uint64_t kDefaultRetryLimit = 10;
  inline static constexpr double kJitterMin = 0.8999999761581421;
  inline static constexpr double kJitterMax = 1.100000023841858;

  struct Configuration {
    // Empty: the shared transport of the HTTP layer.
    std::shared_ptr<platform::http::HttpTransport> transport;
    // Where download tasks put their bodies; empty: the system's temporary folder.
    std::filesystem::path downloadDirectory;
    // A uniform random number in [0, 1); empty: the process's 48-bit generator.
    std::function<double()> random;
    // Where retries are scheduled; empty: the global default-priority queue.
    std::optional<platform::dispatch::Queue> retryQueue;
  };

  // delegateQueue empty: a private serial queue. Null when there is no transport to send through.
  static std::shared_ptr<DZRFABNetworkClient> make(std::optional<platform::dispatch::Queue> delegateQueue = {},
                                                   Configuration configuration = {});
  ~DZRFABNetworkClient();
  DZRFABNetworkClient(const DZRFABNetworkClient&) = delete;
  DZRFABNetworkClient& operator=(const DZRFABNetworkClient&) = delete;

  // A limit L allows L + 1 attempts.
  void startDataTaskWithRequest(Request request, std::uint64_t retryLimit, std::uint64_t tries,
                                DataCompletion completion);
  void startDataTaskWithRequest(Request request, std::uint64_t retryLimit, DataCompletion completion);
  void startDataTaskWithRequest(Request request, DataCompletion completion);
  void startDownloadTaskWithRequest(Request request, std::uint64_t retryLimit, std::uint64_t tries,
                                    DownloadCompletion completion);
  void startDownloadTaskWithRequest(Request request, std::uint64_t retryLimit, DownloadCompletion completion);
  void startDownloadTaskWithRequest(Request request, DownloadCompletion completion);

  void runAfterRetryValueFromResponse(const Response& response, std::uint64_t attempts,
                                      const platform::dispatch::Queue& queue, platform::dispatch::Task block);
  void runAfterRetryValueFromResponse(const Response& response, std::uint64_t attempts,
                                      platform::dispatch::Task block);
  // max(Retry-After, 2) ^ max(count, 1) × jitter, never more than the handler's maximum delay.
  double computeDelayForResponse(const Response& response, std::uint64_t retryCount);
  double generateRandomJitter();
  double randomDoubleWithMin(double min, double max);

  // Cancels the running tasks; no task starts afterwards (they end with error -3).
  void invalidateAndCancel();
  bool isInvalidated() const;

  const platform::dispatch::Queue& delegateQueue() const { return delegateQueue_; }

 private:
  using Finish = std::function<void(platform::http::HttpResult result, std::optional<platform::Error> error)>;
  DZRFABNetworkClient(platform::dispatch::Queue delegateQueue, Configuration configuration);
  void startTask(Request request, std::uint64_t retryLimit, std::uint64_t tries, Finish finish);
  void taskCompleted(const Request& request, std::uint64_t retryLimit, std::uint64_t tries, Finish finish,
                     platform::http::HttpResult result);

  const platform::dispatch::Queue delegateQueue_;
  Configuration configuration_;
  mutable std::mutex mutex_;
  bool invalidated_ = false;
  std::uint64_t nextTaskKey_ = 0;
  // Running tasks by our key; the transfer id once the transport has given it.
  std::map<std::uint64_t, std::optional<platform::http::TransferId>> running_;
};
