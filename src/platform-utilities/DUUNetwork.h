#pragma once
// The telemetry stack's HTTP client: gzip-compressed POSTs and plain GETs, each over a one-shot URL
// session, with reachability of one host and logging through a pluggable logger.
//
// Every request's handler runs exactly once, on the queue given (the main queue when none): with the
// response, with a transport error, or with a start failure. Dropping the client cancels what it still
// has in flight; those handlers then run with the URL error "cancelled" instead of never.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform-utilities/DUUMutableDictionary.h"
#include "platform-utilities/DUUNetworkLogging.h"
#include "platform-utilities/DUUNetworkURLSession.h"
#include "platform-utilities/DUUReachabilityChecker.h"
#include "platform/BuildInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/HttpMessage.h"

// The host watched by a client made with init(): the measurement service's (the build's MEASUREMENT_HOST).
inline constexpr const char* kDUUNetworkDefaultReachabilityHost = APP_MEASUREMENT_HOST;
inline constexpr double kDUUNetworkDefaultTimeoutInterval = 60.0;

class DUUNetworkReachabilityDelegate {
 public:
  virtual ~DUUNetworkReachabilityDelegate() = default;
  virtual void reachabilityDidChange() = 0;
};

class DUUNetwork final : public DUUNetworkLoggerDelegate,
                         public DUUReachabilityDelegate,
                         public std::enable_shared_from_this<DUUNetwork> {
 public:
  using HTTPResponse = DUUNetworkURLSession::HTTPResponse;
  using ResponseData = DUUNetworkURLSession::ResponseData;
  using CompletionHandler = std::function<void(const HTTPResponse& response, const ResponseData& data,
                                               const std::optional<platform::Error>& error)>;
  using Headers = platform::http::HttpHeaders;
  using Queue = platform::dispatch::Queue;  // an invalid Queue stands for "none": the main queue

  static std::shared_ptr<DUUNetwork> init();
  // Empty when the reachability checker cannot be created or started.
  static std::shared_ptr<DUUNetwork> initWithReachabilityHost(const std::string& host);
  ~DUUNetwork() override;

  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                    DUUNetworkURLSession::SystemCompletionHandler handler);

  // The session ID, or empty when the request could not be started (the handler then reports why).
  std::optional<std::string> postURL(const std::string& url, const platform::Value::Data& payload, Queue queue,
                                     bool usingBackgroundSession, CompletionHandler handler);
  std::optional<std::string> postURL(const std::string& url, const std::optional<Headers>& headers,
                                     const platform::Value::Data& payload, Queue queue, bool usingBackgroundSession,
                                     CompletionHandler handler);
  std::optional<std::string> getURL(const std::string& url, const std::optional<Headers>& headers, Queue queue,
                                    bool usingBackgroundSession, CompletionHandler handler);

  bool hasUploadInProgress() const;
  bool isNetworkConnected() const { return networkConnected_.load(); }

  // DUUReachabilityDelegate
  void reachability(DUUReachabilityChecker& checker, DUUReachabilityStatus status) override;

  // A null delegate is refused (logged, nothing changes).
  void setLoggerDelegate(std::weak_ptr<DUUNetworkLoggerDelegate> delegate);
  void setReachabilityDelegate(std::weak_ptr<DUUNetworkReachabilityDelegate> delegate);
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  void setIsDebugModeEnabled(bool enabled) { debugModeEnabled_.store(enabled); }
  double timeoutInterval() const { return timeoutInterval_.load(); }
  void setTimeoutInterval(double seconds) { timeoutInterval_.store(seconds); }

  // The default log: forwarded to the logger delegate when one is set, else printed (see the .cpp).
  using DUUNetworkLoggerDelegate::DUUNetwork_logWithLevel;
  void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                               const std::vector<DUUNetworkLogContext>& contexts) override;
  void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                               const DUUNetworkLogContext& context) override;
  void DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message) override;

  DUUReachabilityChecker* reachabilityChecker() const { return reachability_.get(); }

  struct Key;
  explicit DUUNetwork(const Key&);

 private:
  void handleErrorWithCode(std::int64_t code, const Queue& queue, CompletionHandler handler);
  std::optional<std::string> startSession(const std::shared_ptr<DUUNetworkURLSession>& session,
                                          platform::http::HttpRequest request, bool isPost,
                                          const Queue& queue, CompletionHandler handler);
  double effectiveTimeout() const;
  std::shared_ptr<DUUNetworkLoggerDelegate> currentLoggerDelegate() const;
  void printDefaultLog(std::int64_t level, std::int64_t messageCode, const std::optional<std::string>& message,
                       const std::vector<DUUNetworkLogContext>& contexts);

  std::unique_ptr<DUUReachabilityChecker> reachability_;
  DUUMutableDictionary<std::string, std::shared_ptr<DUUNetworkURLSession>> requests_;
  std::atomic<bool> networkConnected_{false};
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<double> timeoutInterval_{kDUUNetworkDefaultTimeoutInterval};

  mutable std::mutex delegatesMutex_;
  std::weak_ptr<DUUNetworkReachabilityDelegate> reachabilityDelegate_;
  std::weak_ptr<DUUNetworkLoggerDelegate> loggerDelegate_;
};
