/*
 * Builds HTTP GET requests and gzip-compressed POST requests, gives each its own URL session, and
 * tracks the running sessions by session ID until their completion arrives. Creation goes through
 * make_shared with a key tag, attaches a reachability checker whose status updates set the
 * connected flag and notify an optional delegate, and fails when that checker cannot start. Log
 * messages go to a live logger delegate, otherwise to a default printer that writes standard error
 * and the process logger.
 */
#include "platform-utilities/DUUNetwork.h"

#include <unistd.h>

#include <map>

#include "platform-utilities/DUUGzip.h"
#include "platform-utilities/DUULogger.h"
#include "platform/foundation/Format.h"

using platform::Error;
using platform::format;
using platform::http::HttpRequest;

// The tag the constructor takes; instances here are created with make_shared passing it.
struct DUUNetwork::Key {};

namespace {

constexpr const char* kService = "[DUUNetwork]";
constexpr const char* kLogDomain = "Duzeva/Utilities/Network";

// Zero-padded to six digits: code 23 becomes I-NET000023.
std::string networkCode(std::int64_t code) { return format("I-NET%06ld", code); }

const std::map<std::int64_t, std::string>& levelNames() {
  // Never destroyed, so a lookup during static destruction still finds the map.
  static const auto* names = new std::map<std::int64_t, std::string>{
      {kDUUNetworkLogLevelError, "ERROR"},
      {kDUUNetworkLogLevelWarning, "WARNING"},
      {kDUUNetworkLogLevelInfo, "INFO"},
      {kDUUNetworkLogLevelDebug, "DEBUG"},
  };
  return *names;
}

void writeToConsole(const std::string& line) {
  std::string out = line + "\n";
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    // A failed or zero-byte write drops the remainder of the line.
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

std::shared_ptr<DUUNetwork> DUUNetwork::init() { return initWithReachabilityHost(kDUUNetworkDefaultReachabilityHost); }

std::shared_ptr<DUUNetwork> DUUNetwork::initWithReachabilityHost(const std::string& host) {
  auto network = std::make_shared<DUUNetwork>(Key{});
  // The network itself is passed as the checker's delegate, so it must already be owned by a
  // shared pointer at this point.
  network->reachability_ = DUUReachabilityChecker::initWithReachabilityDelegate(network, host);
  // A checker that cannot be made or started makes creation fail: the caller gets nullptr and the
  // half-built network is released.
  if (!network->reachability_ || !network->reachability_->start()) return nullptr;
  return network;
}

DUUNetwork::DUUNetwork(const Key&) {}

DUUNetwork::~DUUNetwork() {
  reachability_.reset();  // clears its delegate and stops it
  // What is still in flight ends now; each handler still runs once, with "cancelled".
  for (const auto& [sessionID, session] : requests_.dictionary()) session->cancel();
}

void DUUNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                       DUUNetworkURLSession::SystemCompletionHandler handler) {
  DUUNetworkURLSession::handleEventsForBackgroundURLSessionID(sessionID, std::move(handler));
}

double DUUNetwork::effectiveTimeout() const {
  const double timeout = timeoutInterval_.load();
  // Zero means unset and falls back to the default interval; any other stored value is used as it
  // is.
  return timeout == 0 ? kDUUNetworkDefaultTimeoutInterval : timeout;
}

// ---- requests ----------------------------------------------------------------------------------------

std::optional<std::string> DUUNetwork::postURL(const std::string& url, const platform::Value::Data& payload,
                                               Queue queue, bool usingBackgroundSession, CompletionHandler handler) {
  return postURL(url, std::nullopt, payload, std::move(queue), usingBackgroundSession, std::move(handler));
}

std::optional<std::string> DUUNetwork::postURL(const std::string& url, const std::optional<Headers>& headers,
                                               const platform::Value::Data& payload, Queue queue,
                                               bool usingBackgroundSession, CompletionHandler handler) {
  // An empty URL is rejected before anything is built; the handler still hears of it,
  // asynchronously, with the invalid-URL code.
  if (url.empty()) {
    handleErrorWithCode(kDUUNetworkErrorCodeInvalidURL, queue, std::move(handler));
    return std::nullopt;
  }
  HttpRequest request;
  request.url = url;
  request.method = "POST";
  request.timeoutSeconds = effectiveTimeout();
  if (headers) request.headers = *headers;

  auto compressed = DUUGzip::duu_dataByGzippingData(payload);
  // Gzip output that is absent, or empty for a non-empty payload, counts as an invalid payload; an
  // empty payload with empty output goes ahead.
  if (!compressed || (compressed->empty() && !payload.empty())) {
    handleErrorWithCode(kDUUNetworkErrorCodeInvalidPayload, queue, std::move(handler));
    return std::nullopt;
  }
  request.body = std::move(*compressed);
  // These describe the body as sent, so they win over the caller's fields of the same names.
  request.headers.set("Content-Length", std::to_string(request.body.size()));
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.set("Content-Encoding", "gzip");

  // Each request gets a fresh session, which reaches the network as its logger delegate only
  // through a weak reference.
  auto session = DUUNetworkURLSession::initWithNetworkLoggerDelegate(weak_from_this());
  session->setBackgroundNetworkEnabled(usingBackgroundSession);
  return startSession(session, std::move(request), true, queue, std::move(handler));
}

std::optional<std::string> DUUNetwork::getURL(const std::string& url, const std::optional<Headers>& headers,
                                              Queue queue, bool usingBackgroundSession, CompletionHandler handler) {
  if (url.empty()) {
    handleErrorWithCode(kDUUNetworkErrorCodeInvalidURL, queue, std::move(handler));
    return std::nullopt;
  }
  HttpRequest request;
  request.url = url;
  request.method = "GET";
  request.timeoutSeconds = effectiveTimeout();
  if (headers) request.headers = *headers;

  auto session = DUUNetworkURLSession::initWithNetworkLoggerDelegate(weak_from_this());
  session->setBackgroundNetworkEnabled(usingBackgroundSession);
  return startSession(session, std::move(request), false, queue, std::move(handler));
}

std::optional<std::string> DUUNetwork::startSession(const std::shared_ptr<DUUNetworkURLSession>& session,
                                                    HttpRequest request, bool isPost, const Queue& queue,
                                                    CompletionHandler handler) {
  // A queue that is not valid means completions run on the main queue.
  session->setCompletionQueue(queue.valid() ? queue : Queue::main());
  const std::string sessionID = session->sessionID();
  // In the table before the transfer starts, so that a fast completion finds what it removes.
  requests_.setObject(session, sessionID);

  std::weak_ptr<DUUNetwork> weakSelf = weak_from_this();
  auto completion = [weakSelf, handler = std::move(handler)](const HTTPResponse& response, const ResponseData& data,
                                                             const std::string& finishedID,
                                                             const std::optional<Error>& error) {
    // The table is touched only while the network still exists; a completion with an empty ID
    // leaves the table alone.
    if (auto self = weakSelf.lock()) {
      if (!finishedID.empty()) self->requests_.removeObjectForKey(finishedID);
    }
    // Called even when the client is gone: a caller waiting on its handler must hear the end.
    if (handler) handler(response, data, error);
  };
  // Needed after the move below, for the debug log line.
  std::string url = request.url;  // the request itself goes to the session
  auto started = isPost ? session->sessionIDFromAsyncPOSTRequest(std::move(request), std::move(completion))
                        : session->sessionIDFromAsyncGETRequest(std::move(request), std::move(completion));
  if (!started) {
    // The session reports its failure (code 2) through the handler; one report per request is enough.
    requests_.removeObjectForKey(sessionID);
    return std::nullopt;
  }
  // Logged only once the start has succeeded; the message code tells uploads from downloads.
  DUUNetwork_logWithLevel(kDUUNetworkLogLevelDebug,
                          isPost ? kDUUNetworkMessageCodeNetwork000 : kDUUNetworkMessageCodeNetwork001,
                          isPost ? "Uploading data. Host" : "Downloading data. Host", DUUNetworkLogContext(std::move(url)));
  return started;
}

void DUUNetwork::handleErrorWithCode(std::int64_t code, const Queue& queue, CompletionHandler handler) {
  // Every creation failure shares this description; only the code tells an invalid URL from an
  // invalid payload.
  Error error = DUUNetworkError(code, "Failed to create network request");
  DUUNetwork_logWithLevel(kDUUNetworkLogLevelWarning, kDUUNetworkMessageCodeNetwork002,
                          "Failed to create network request. Code, error",
                          std::vector<DUUNetworkLogContext>{DUUNetworkLogContext(code), DUUNetworkLogContextOf(error)});
  // Without a handler the failure is only logged.
  if (!handler) return;
  (queue.valid() ? queue : Queue::main()).async([handler = std::move(handler), error = std::move(error)] {
    // Delivered asynchronously, never from inside postURL or getURL, with neither response nor
    // data.
    handler(std::nullopt, std::nullopt, error);
  });
}

// True while any session, GET or POST, is still in the table.
bool DUUNetwork::hasUploadInProgress() const { return requests_.count() > 0; }

// ---- reachability ------------------------------------------------------------------------------------

void DUUNetwork::reachability(DUUReachabilityChecker&, DUUReachabilityStatus status) {
  // Only Wi-Fi and cellular count as connected; every other status clears the flag.
  networkConnected_ = status == kDUUReachabilityViaWifi || status == kDUUReachabilityViaCellular;
  std::shared_ptr<DUUNetworkReachabilityDelegate> delegate;
  {
    std::lock_guard lock(delegatesMutex_);
    // The delegate is taken under the mutex but called after the mutex is released, so a delegate
    // that calls back into the network cannot deadlock on delegatesMutex_.
    delegate = reachabilityDelegate_.lock();
  }
  if (delegate) delegate->reachabilityDidChange();
}

void DUUNetwork::setReachabilityDelegate(std::weak_ptr<DUUNetworkReachabilityDelegate> delegate) {
  std::lock_guard lock(delegatesMutex_);
  reachabilityDelegate_ = std::move(delegate);
}

// ---- logging ----------------------------------------------------------------------------------------------

void DUUNetwork::setLoggerDelegate(std::weak_ptr<DUUNetworkLoggerDelegate> delegate) {
  // Conformance is the type system's; only an absent delegate is refused.
  if (delegate.expired()) {
    // An expired reference leaves the previous delegate in place.
    DUULogAtErrorLevel(kService, false, networkCode(kDUUNetworkMessageCodeNetwork002),
                       "Cannot set the network logger delegate: delegate does not conform to the network logger "
                       "protocol.");
    return;
  }
  std::lock_guard lock(delegatesMutex_);
  loggerDelegate_ = std::move(delegate);
}

std::shared_ptr<DUUNetworkLoggerDelegate> DUUNetwork::currentLoggerDelegate() const {
  std::lock_guard lock(delegatesMutex_);
  return loggerDelegate_.lock();
}

void DUUNetwork::DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                                         const std::vector<DUUNetworkLogContext>& contexts) {
  // A live delegate receives the message instead of the default printer; the three overloads
  // differ only in how the context is passed on.
  if (auto delegate = currentLoggerDelegate()) return delegate->DUUNetwork_logWithLevel(level, messageCode, message, contexts);
  printDefaultLog(level, messageCode, message, contexts);
}

void DUUNetwork::DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message,
                                         const DUUNetworkLogContext& context) {
  if (auto delegate = currentLoggerDelegate()) return delegate->DUUNetwork_logWithLevel(level, messageCode, message, context);
  // A single null context prints as no context at all, rather than as (nil).
  printDefaultLog(level, messageCode, message,
                  context.isNull() ? std::vector<DUUNetworkLogContext>{} : std::vector<DUUNetworkLogContext>{context});
}

void DUUNetwork::DUUNetwork_logWithLevel(std::int64_t level, std::int64_t messageCode, const std::string& message) {
  if (auto delegate = currentLoggerDelegate()) return delegate->DUUNetwork_logWithLevel(level, messageCode, message);
  printDefaultLog(level, messageCode, message, {});
}

void DUUNetwork::printDefaultLog(std::int64_t level, std::int64_t messageCode, const std::optional<std::string>& message,
                                 const std::vector<DUUNetworkLogContext>& contexts) {
  const bool printable = level == kDUUNetworkLogLevelError || level == kDUUNetworkLogLevelWarning ||
                         level == kDUUNetworkLogLevelInfo;
  // Debug and any unknown level are printed only in debug mode; error, warning and info are always
  // printed.
  if (!debugModeEnabled_.load() && !printable) return;
  // An absent message and an empty one get different placeholders.
  std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : *message;
  const auto& names = levelNames();
  const auto name = names.find(level);
  std::string line = format("<%@/%@> %@", kLogDomain, name == names.end() ? nullptr : name->second.c_str(), text);
  if (!contexts.empty()) {
    line += ": ";
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (i) line += ", ";
      // Contexts are joined with commas after a colon, and a null one inside a list prints as
      // (nil).
      line += contexts[i].isNull() ? "(nil)" : contexts[i].description();
    }
  }
  writeToConsole(line);
  // The finished console line, domain and level name included, becomes the whole message with no
  // argument list, so per-cent signs in it are not expanded. Because it is never forced, the
  // process logger's level still filters it.
  DUULoggerWrapper::logWithLevel(level, kService, networkCode(messageCode), line, nullptr);
}
