/*
 * Runs one HTTP request per session object and hands the result to its handler at most once, on
 * the session's completion queue. A POST body can first be written to a temporary file when
 * background networking is enabled. Each transfer runs on the shared HTTP transport with this
 * file's redirect rule, and its callback hops to the completion queue, where taskCompleted takes
 * the handler. A process-wide map from session ID to weak session lets background events find a
 * session again, and a second map keeps system completion handlers per ID. startTransfer maps the
 * session before the transfer begins, and taskCompleted removes the upload file and the map entry
 * before calling the handler. Expired upload files are swept both when a POST starts and when any
 * request completes.
 */
#include "platform-utilities/DUUNetworkURLSession.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <string_view>

#include "platform-utilities/DUULogger.h"
#include "platform-utilities/DUUMutableDictionary.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/foundation/Format.h"
#include "platform/http/HttpTransport.h"
#include "platform/http/UrlErrors.h"
#include "platform/process/Uuid.h"

using platform::Error;
using platform::format;
using platform::http::HttpRequest;
using platform::http::HttpResponse;
using platform::http::HttpResult;

// Defined only in this file, so only code here can make a Key and call the constructor that takes
// one.
struct DUUNetworkURLSession::Key {};

namespace {

bool isSecureURL(std::string_view url) { return url.rfind("https://", 0) == 0; }

// The folder of upload files below the application support folder.
std::filesystem::path temporaryFolderIn(const std::filesystem::path& applicationSupport) {
  // A slash is added only when the support folder lacks one, so "/a/b" and "/a/b/" both give
  // "/a/b/" + kDUUNetworkTempDirectoryPath + "/" + kDUUNetworkTempFolderName.
  std::string folder = applicationSupport.native();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += kDUUNetworkTempDirectoryPath;
  folder += '/';
  folder += kDUUNetworkTempFolderName;
  return folder;
}

// Most requests find no temporary folder and no upload file (only background uploads make them): one
// lstat answers that, where the listing or removal would describe the absence in an error first. A
// missing item is never logged either way.
bool isMissing(const std::filesystem::path& path) {
  // True only when lstat fails with ENOENT; any other failure, such as a denied permission, counts
  // as present, so the caller goes on and logs it.
  struct stat info {};
  return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// Entries hold weak pointers, so the map never keeps a session alive and a lookup may find an
// expired entry.
struct FetcherMap {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<DUUNetworkURLSession>> sessions;
};

FetcherMap& fetcherMap() {
  // Allocated once and never deleted, so the map is still usable while other statics are destroyed
  // at exit.
  static auto* map = new FetcherMap;
  return *map;
}

// System completion handlers waiting per session ID, kept with the same never-freed allocation.
DUUMutableDictionary<std::string, DUUNetworkURLSession::SystemCompletionHandler>& systemCompletionHandlers() {
  static auto* handlers = new DUUMutableDictionary<std::string, DUUNetworkURLSession::SystemCompletionHandler>;
  return *handlers;
}

// 300, 301, 302 and 307 end the request with the redirect response itself.
std::optional<HttpRequest> sessionRedirectRule(const HttpRequest& sent, const HttpResponse& redirect) {
  switch (redirect.statusCode) {
    case 300:
    case 301:
    case 302:
    case 307:
      return std::nullopt;
    default:
      // Any other status, such as 303 or 308, lets followingRequest build the next request.
      return platform::http::followingRequest(sent, redirect);
  }
}

// A view over the payload's bytes with no copy; it is valid only while data lives.
std::string_view bytesOf(const platform::Value::Data& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

// Sessions are always owned by a shared_ptr, which startTransfer's shared_from_this requires.
std::shared_ptr<DUUNetworkURLSession> DUUNetworkURLSession::initWithNetworkLoggerDelegate(
    std::weak_ptr<DUUNetworkLoggerDelegate> loggerDelegate) {
  return std::make_shared<DUUNetworkURLSession>(Key{}, std::move(loggerDelegate));
}

// Every request makes a session, so its ID and folder are put together as plain strings: a formatted
// string and a path joined piece by piece cost more than the rest of starting a request.
DUUNetworkURLSession::DUUNetworkURLSession(const Key&, std::weak_ptr<DUUNetworkLoggerDelegate> loggerDelegate)
    : sessionID_(std::string(kDUUNetworkBackgroundSessionPrefix) + "-" + platform::process::makeUuidString()),
      networkDirectoryURL_(temporaryFolderIn(platform::files::applicationSupportDirectory())),
      loggerDelegate_(std::move(loggerDelegate)),
      completionQueue_(platform::dispatch::Queue::main()) {}

std::string DUUNetworkURLSession::description() const {
  return format("<DUUNetworkURLSession: %p>", static_cast<const void*>(this));
}

// Picks the logger overload by the number of contexts, so the receiver can tell none, one and many
// apart; with no live logger the line is dropped.
void DUUNetworkURLSession::log(std::int64_t level, std::int64_t code, const std::string& message,
                               std::vector<DUUNetworkLogContext> contexts) {
  auto logger = loggerDelegate_.lock();
  if (!logger) return;
  if (contexts.empty()) {
    logger->DUUNetwork_logWithLevel(level, code, message);
  } else if (contexts.size() == 1) {
    logger->DUUNetwork_logWithLevel(level, code, message, contexts.front());
  } else {
    logger->DUUNetwork_logWithLevel(level, code, message, contexts);
  }
}

// ---- starting ----------------------------------------------------------------------------------------

std::optional<std::string> DUUNetworkURLSession::sessionIDFromAsyncPOSTRequest(HttpRequest request,
                                                                               CompletionHandler handler) {
  // The file name of kDUUNetworkTempFileFormat, put together as a plain string like the folder.
  uploadingFileURL_ = networkDirectoryURL_.native() + "/" + kDUUNetworkTempFilePrefix + sessionID_;
  // Expired upload files left by earlier sessions are swept before a new one may be added.
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kDUUNetworkTempFileExpiry);

  // The body goes to a file only with background networking on and a folder that exists or can be
  // made; if the write fails, the request still goes out with its in-memory body.
  if (backgroundNetworkEnabled_ && ensureTemporaryDirectory()) {
    platform::files::WriteOptions options;
    // The folder was just ensured, so the write does not create parent folders.
    options.createDirectories = false;
    auto written = platform::files::writeFileAtomically(uploadingFileURL_, bytesOf(request.body), options);
    if (!written) {
      log(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeURLSession000, "Failed to write request data to file",
          {DUUNetworkLogContextOf(written.error())});
    } else {
      // The request now names the file; taskCompleted or a start failure deletes it.
      request.bodyFile = uploadingFileURL_;
    }
  }
  // true marks an upload, which in taskCompleted keeps an empty reply body from being passed on.
  return startTransfer(std::move(request), std::move(handler), true);
}

std::optional<std::string> DUUNetworkURLSession::sessionIDFromAsyncGETRequest(HttpRequest request,
                                                                              CompletionHandler handler) {
  return startTransfer(std::move(request), std::move(handler), false);
}

std::optional<std::string> DUUNetworkURLSession::startTransfer(HttpRequest request, CompletionHandler handler,
                                                               bool isUpload) {
  // Keeps the session alive through the transfer callback and the queued completion.
  auto self = shared_from_this();
  isUpload_ = isUpload;
  {
    // Set under the lock because taskCompleted reads them on the completion queue.
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(handler);
    requestURL_ = request.url;
  }
  // The transport checks the server's certificate itself during the handshake; the check counts as the
  // trust challenge of the request.
  if (isSecureURL(request.url)) {
    log(kDUUNetworkLogLevelDebug, kDUUNetworkMessageCodeURLSession006, "Received SSL challenge for host. Host",
        {DUUNetworkLogContext(request.url)});
  }
  // Mapped before the transfer starts, so that a fast completion finds the entry it removes.
  setSessionInFetcherMap(self, sessionID_);
  // The callback does nothing but hop to completionQueue_, so taskCompleted and the caller's
  // handler always run there.
  auto transfer = platform::http::RedirectingTransfer::start(
      platform::http::HttpTransport::shared(), std::move(request), sessionRedirectRule,
      [self](HttpResult result) mutable {
        auto queue = self->completionQueue_;
        queue.async([self = std::move(self), result = std::move(result)]() mutable {
          self->taskCompleted(std::move(result));
        });
      });
  // On a start failure the map entry and any upload file are undone, and the error is still
  // delivered asynchronously on the queue, as a real completion would be.
  if (!transfer) {
    setSessionInFetcherMap(nullptr, sessionID_);
    removeTempItemAtURL(uploadingFileURL_);
    CompletionHandler taken;
    {
      std::lock_guard lock(mutex_);
      taken = std::move(completionHandler_);
      // Cleared explicitly because a moved-from std::function is not guaranteed to be empty.
      completionHandler_ = nullptr;
    }
    auto error = DUUNetworkError(kDUUNetworkErrorCodeNetworkSessionFailed, "Cannot create network session");
    completionQueue_.async([self, taken = std::move(taken), error] {
      self->callCompletionHandler(taken, std::nullopt, std::nullopt, error);
    });
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  // completed_ is read under the same lock taskCompleted sets it under, so a finished transfer is
  // never kept.
  if (!completed_) transfer_ = std::move(transfer);  // a fast completion may have come already
  return sessionID_;
}

void DUUNetworkURLSession::cancel() {
  // Copied under the lock and cancelled outside it, so the lock is not held during cancellation;
  // before the transfer is stored, or after completion, this does nothing.
  std::shared_ptr<platform::http::RedirectingTransfer> transfer;
  {
    std::lock_guard lock(mutex_);
    transfer = transfer_;
  }
  if (transfer) transfer->cancel();
}

// ---- completion --------------------------------------------------------------------------------------

void DUUNetworkURLSession::taskCompleted(HttpResult result) {
  CompletionHandler handler;
  std::string url;
  {
    // Everything is taken under one lock, so a second completion finds no handler.
    std::lock_guard lock(mutex_);
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;  // runs at most once
    completed_ = true;
    // Dropping the transfer makes a later cancel() a no-op.
    transfer_.reset();
    url = requestURL_;
  }
  HTTPResponse response = std::move(result.response);
  std::optional<Error> error = std::move(result.error);
  ResponseData data;
  if (response) {
    // The server answered: whatever its status, its answer is the result.
    error.reset();
    // An upload with an empty reply leaves data default-constructed, while a GET passes its body
    // on even when it is empty.
    if (!isUpload_ || !result.body.empty()) data = std::move(result.body);
  } else if (!error) {
    // Neither a response nor an error: reported as an empty response, so the handler always gets
    // one or the other.
    error = DUUNetworkError(kDUUNetworkErrorCodeEmptyResponse, "Network Error: Empty network response");
  }
  // A failed certificate check is logged as a failed trust evaluation plus its cancellation,
  // pairing with the challenge line logged in startTransfer.
  if (error && platform::http::isSecureConnectionError(*error)) {
    log(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeURLSession008, "Cannot evaluate server trust. Error, host",
        {DUUNetworkLogContext(error->code), DUUNetworkLogContext(url)});
    log(kDUUNetworkLogLevelDebug, kDUUNetworkMessageCodeURLSession007, "Cancelling authentication challenge for host. Host",
        {DUUNetworkLogContext(url)});
  }
  // The caller finds the final state: no temporary file of this request, no map entry.
  removeTempItemAtURL(uploadingFileURL_);
  // Also sweeps files that other sessions left behind and that have expired since.
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kDUUNetworkTempFileExpiry);
  {
    auto& map = fetcherMap();
    std::lock_guard lock(map.mutex);
    // The entry is erased only when it is this session or expired; a different live session mapped
    // under the same ID is kept.
    if (auto it = map.sessions.find(sessionID_); it != map.sessions.end()) {
      auto mapped = it->second.lock();
      if (!mapped || mapped.get() == this) map.sessions.erase(it);
    }
  }
  callCompletionHandler(std::move(handler), response, data, error);
}

void DUUNetworkURLSession::callCompletionHandler(CompletionHandler handler, const HTTPResponse& response,
                                                 const ResponseData& data, const std::optional<Error>& error) {
  // Every error is logged before the handler runs, including the start failure from startTransfer.
  if (error) {
    log(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeURLSession017, "Encounter network error. Code, error",
        {DUUNetworkLogContext(error->code), DUUNetworkLogContextOf(error)});
  }
  // The handler also receives the session ID; a null handler is skipped.
  if (handler) handler(response, data, sessionID_, error);
}

// ---- temporary files ---------------------------------------------------------------------------------

bool DUUNetworkURLSession::ensureTemporaryDirectory() {
  std::error_code status;
  if (std::filesystem::is_directory(networkDirectoryURL_, status)) return true;
  // Any access error other than the folder being missing is logged as a warning, and creation is
  // tried either way.
  if (status && status != std::errc::no_such_file_or_directory) {
    log(kDUUNetworkLogLevelWarning, kDUUNetworkMessageCodeURLSession014,
        "Error while trying to access Network temp folder. Error",
        {DUUNetworkLogContext(platform::files::posixError(status.value(), "access", networkDirectoryURL_).description())});
  }
  auto created = platform::files::createDirectory(networkDirectoryURL_);
  if (!created) {
    log(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeURLSession015, "Cannot create temporary directory. Error",
        {DUUNetworkLogContextOf(created.error())});
    // A false return makes the POST fall back to its in-memory body.
    return false;
  }
  return true;  // nothing here is backed up, so there is nothing to exclude
}

void DUUNetworkURLSession::maybeRemoveTempFilesAtURL(const std::filesystem::path& folder, double expiringTime) {
  // There is nothing to sweep without a folder path or when the folder is absent.
  if (folder.empty() || isMissing(folder)) return;
  auto names = platform::files::listDirectory(folder);
  if (!names) {
    // A folder that vanishes between the check and the listing is not logged.
    if (!platform::files::isNotFound(names.error())) {
      log(kDUUNetworkLogLevelDebug, kDUUNetworkMessageCodeURLSession012,
          "Cannot get files from the temporary network folder. Error", {DUUNetworkLogContextOf(names.error())});
    }
    return;
  }
  const double now = platform::clock::wallTime();
  for (const auto& name : *names) {
    // Only our own files: whatever else someone put here is left alone.
    if (name.rfind(kDUUNetworkTempFilePrefix, 0) != 0) continue;
    const auto path = folder / name;
    struct stat info {};
    // lstat does not follow links, so symlinks and other non-regular entries are skipped.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Age is taken from the modification time. With an expiry of 3600, a file modified at now-4000
    // is removed and one at now-100 is kept; fabs also removes files dated more than the expiry
    // into the future.
    const double created = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
    if (std::fabs(now - created) > expiringTime) removeTempItemAtURL(path);
  }
}

void DUUNetworkURLSession::removeTempItemAtURL(const std::filesystem::path& path) {
  // Empty for GETs; for a POST whose body never went to a file, the path is missing, so nothing is
  // logged.
  if (path.empty() || isMissing(path)) return;
  auto removed = platform::files::removeItem(path);
  // A file removed by someone else in the meantime is not an error.
  if (!removed && !platform::files::isNotFound(removed.error())) {
    log(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeURLSession013,
        "Failed to remove temporary uploading data file. Error",
        {DUUNetworkLogContext(removed.error().localizedDescription())});
  }
}

// ---- finding sessions again ----------------------------------------------------------------------------

void DUUNetworkURLSession::setSessionInFetcherMap(const std::shared_ptr<DUUNetworkURLSession>& session,
                                                  const std::string& identifier) {
  // The displaced session is held so that its log line is written after the map lock is released.
  std::shared_ptr<DUUNetworkURLSession> discarded;
  {
    auto& map = fetcherMap();
    std::lock_guard lock(map.mutex);
    auto it = map.sessions.find(identifier);
    if (it != map.sessions.end()) discarded = it->second.lock();
    // A live session replaces any earlier entry under the ID, and a null session removes the
    // entry.
    if (session) {
      map.sessions[identifier] = session;
    } else if (it != map.sessions.end()) {
      map.sessions.erase(it);
    }
  }
  // A discarded session's transfer runs to its end, as finishing its tasks asks.
  if (discarded && session && discarded != session) {
    discarded->log(kDUUNetworkLogLevelInfo, kDUUNetworkMessageCodeURLSession019,
                   format("Discarding session: %@", discarded->description()));
  }
}

std::shared_ptr<DUUNetworkURLSession> DUUNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::string& identifier) {
  auto& map = fetcherMap();
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(identifier);
  // An expired entry reads as not found but stays in the map until it is erased.
  return it == map.sessions.end() ? nullptr : it->second.lock();
}

std::shared_ptr<DUUNetworkURLSession> DUUNetworkURLSession::fetcherWithSessionIdentifier(const std::string& identifier) {
  auto session = sessionFromFetcherMapForSessionID(identifier);
  // For an unmapped ID with the background prefix, a fresh session with no logger adopts the ID
  // and is mapped, so background events still find a session; the map holds it only weakly.
  if (!session && identifier.rfind(kDUUNetworkBackgroundSessionPrefix, 0) == 0) {
    session = initWithNetworkLoggerDelegate({});
    session->setSessionID(identifier);
    setSessionInFetcherMap(session, identifier);
  }
  return session;
}

void DUUNetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                                 SystemCompletionHandler handler) {
  // IDs without the background prefix are ignored, and their handler is neither stored nor called.
  if (identifier.rfind(kDUUNetworkBackgroundSessionPrefix, 0) != 0) return;
  auto fetcher = fetcherWithSessionIdentifier(identifier);
  if (!fetcher) {
    DUULogAtErrorLevel("[DUUNetwork]", false, format("I-NET%06ld", kDUUNetworkMessageCodeNetwork003),
                       "Failed to retrieve background session with ID %@ after app is relaunched.", identifier);
    return;
  }
  fetcher->addSystemCompletionHandler(std::move(handler), identifier);
}

void DUUNetworkURLSession::addSystemCompletionHandler(SystemCompletionHandler handler, const std::string& identifier) {
  // A session made by fetcherWithSessionIdentifier has no logger, so these refusals can go
  // unlogged.
  if (!handler) {
    log(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeURLSession009,
        "Cannot store nil system completion handler in network");
    return;
  }
  if (identifier.empty()) {
    log(kDUUNetworkLogLevelError, kDUUNetworkMessageCodeURLSession010,
        "Cannot store system completion handler with empty network session identifier");
    return;
  }
  auto& handlers = systemCompletionHandlers();
  // A second handler for the same ID replaces the first, which is then never called.
  if (handlers.objectForKey(identifier)) {
    log(kDUUNetworkLogLevelWarning, kDUUNetworkMessageCodeURLSession011,
        "Got multiple system handlers for a single session ID", {DUUNetworkLogContext(identifier)});
  }
  handlers.setObject(std::move(handler), identifier);
}

void DUUNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
  auto& handlers = systemCompletionHandlers();
  auto handler = handlers.objectForKey(identifier);
  if (!handler) return;
  // Removed before dispatch, so each stored handler runs at most once, on the main queue.
  handlers.removeObjectForKey(identifier);
  platform::dispatch::Queue::main().async([handler = std::move(*handler)] {
    if (handler) handler();
  });
}
