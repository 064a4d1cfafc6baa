#pragma once
// One HTTP request over a one-shot session of its own: a POST uploads its body, a GET downloads the
// answer, and exactly one completion reports the outcome.
//
// There are no background transfers on Linux that outlive the process: a session with the background
// flag runs as a foreground transfer with the same observable results. Its POST body still goes to a
// temporary file first and is streamed from there, so the temporary files (their names, the one-hour
// clean-up and the log codes) behave as where a system daemon carries background uploads.
//
// Redirects 300, 301, 302 and 307 are not followed: the redirect response is the answer. Others (303,
// 308) are followed, at most 16 in a row and never from https to plain http. Server certificates are
// checked by the transport against the system's certificates during the handshake, which stands in for
// the trust challenge: an https request logs 901006 as it starts; a refused or failed check logs 901008
// and 901007 (the challenge cancelled) and ends the request with a URL error of the -1200 family. Each of
// these lines names the request's URL. The
// transport never hands over a connection without the server's certificate, nor asks for a credential,
// so 901004 (empty trust) and 901005 (no credential) have no occasion here.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform-utilities/DUUNetworkLogging.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/http/HttpMessage.h"
#include "platform/http/Redirects.h"

inline constexpr const char* kDUUNetworkBackgroundSessionPrefix = "com.duu.network.background-upload";
inline constexpr const char* kDUUNetworkTempDirectoryPath = "DUU/Network";
inline constexpr const char* kDUUNetworkTempFolderName = "DUUNetworkTemporaryDirectory";
inline constexpr const char* kDUUNetworkTempFileFormat = "DUUUpload_temp_%@";
inline constexpr const char* kDUUNetworkTempFilePrefix = "DUUUpload_temp_";
inline constexpr double kDUUNetworkTempFileExpiry = 3600;

class DUUNetworkURLSession : public std::enable_shared_from_this<DUUNetworkURLSession> {
 public:
  using HTTPResponse = std::optional<platform::http::HttpResponse>;
  using ResponseData = std::optional<platform::Value::Data>;
  using CompletionHandler = std::function<void(const HTTPResponse& response, const ResponseData& data,
                                               const std::string& sessionID, const std::optional<platform::Error>& error)>;
  using SystemCompletionHandler = std::function<void()>;

  static std::shared_ptr<DUUNetworkURLSession> initWithNetworkLoggerDelegate(
      std::weak_ptr<DUUNetworkLoggerDelegate> loggerDelegate);

  // The session ID, or empty when the transfer could not be set up (the handler then gets error 2).
  // The request is taken by value: a caller that moves it in spares a copy of its body.
  std::optional<std::string> sessionIDFromAsyncPOSTRequest(platform::http::HttpRequest request,
                                                           CompletionHandler handler);
  std::optional<std::string> sessionIDFromAsyncGETRequest(platform::http::HttpRequest request,
                                                          CompletionHandler handler);

  // Ends the request early; the handler still runs once, with the URL error "cancelled".
  void cancel();

  // ---- finding a session again (a system relaunch for background events has no Linux counterpart;
  // the calls are kept for the callers that make them) ----
  static void handleEventsForBackgroundURLSessionID(const std::string& identifier, SystemCompletionHandler handler);
  static std::shared_ptr<DUUNetworkURLSession> fetcherWithSessionIdentifier(const std::string& identifier);
  void addSystemCompletionHandler(SystemCompletionHandler handler, const std::string& identifier);
  void callSystemCompletionHandler(const std::string& identifier);
  static void setSessionInFetcherMap(const std::shared_ptr<DUUNetworkURLSession>& session, const std::string& identifier);
  static std::shared_ptr<DUUNetworkURLSession> sessionFromFetcherMapForSessionID(const std::string& identifier);

  // ---- temporary files ----
  // Removes the "DUUUpload_temp_" files in the folder whose age exceeds the expiry (seconds). A file is
  // written once, so its modification time is its creation time.
  void maybeRemoveTempFilesAtURL(const std::filesystem::path& folder, double expiringTime);

  // ---- properties ----
  const std::string& sessionID() const { return sessionID_; }
  void setSessionID(std::string sessionID) { sessionID_ = std::move(sessionID); }
  bool isBackgroundNetworkEnabled() const { return backgroundNetworkEnabled_; }
  void setBackgroundNetworkEnabled(bool enabled) { backgroundNetworkEnabled_ = enabled; }
  std::weak_ptr<DUUNetworkLoggerDelegate> loggerDelegate() const { return loggerDelegate_; }
  void setLoggerDelegate(std::weak_ptr<DUUNetworkLoggerDelegate> delegate) { loggerDelegate_ = std::move(delegate); }
  const std::filesystem::path& networkDirectoryURL() const { return networkDirectoryURL_; }
  const std::filesystem::path& uploadingFileURL() const { return uploadingFileURL_; }
  // Where the handler runs: the main queue unless set before the request starts.
  void setCompletionQueue(platform::dispatch::Queue queue) { completionQueue_ = std::move(queue); }
  std::string description() const;

  struct Key;
  DUUNetworkURLSession(const Key&, std::weak_ptr<DUUNetworkLoggerDelegate> loggerDelegate);

 private:
  std::optional<std::string> startTransfer(platform::http::HttpRequest request, CompletionHandler handler,
                                           bool isUpload);
  void taskCompleted(platform::http::HttpResult result);
  void callCompletionHandler(CompletionHandler handler, const HTTPResponse& response, const ResponseData& data,
                             const std::optional<platform::Error>& error);
  bool ensureTemporaryDirectory();
  void removeTempItemAtURL(const std::filesystem::path& path);
  void log(std::int64_t level, std::int64_t code, const std::string& message,
           std::vector<DUUNetworkLogContext> contexts = {});

  std::string sessionID_;
  std::filesystem::path networkDirectoryURL_;
  std::filesystem::path uploadingFileURL_;
  bool backgroundNetworkEnabled_ = false;
  bool isUpload_ = false;
  std::weak_ptr<DUUNetworkLoggerDelegate> loggerDelegate_;
  platform::dispatch::Queue completionQueue_;

  std::mutex mutex_;
  CompletionHandler completionHandler_;
  std::string requestURL_;  // the context of the trust lines
  std::shared_ptr<platform::http::RedirectingTransfer> transfer_;
  bool completed_ = false;
};
