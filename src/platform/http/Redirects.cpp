/*
 * Decides which responses are redirects, builds the request that follows one, and drives a
 * transfer through a chain of them. RedirectingTransfer sends each hop through its transport,
 * passes redirect responses to its rule, and either sends the rule's next request or hands the
 * result to the caller's completion once. send(), finish() and cancel() share mutex_, so a cancel
 * between hops ends the chain with a cancelled error.
 */
#include "platform/http/Redirects.h"

#include "platform/http/UrlErrors.h"

namespace platform::http {

namespace {

bool hasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url[scheme.size()] == ':' &&
         equalsIgnoringCase(url.substr(0, scheme.size()), scheme);
}

HttpResult failure(Error error) {
  HttpResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

// The constructor takes this tag, which start() supplies when it builds the transfer through
// make_shared.
struct RedirectingTransfer::Key {};

bool isRedirect(const HttpResponse& response) {
  switch (response.statusCode) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      // 304 and other 3xx codes are not redirects, and a listed code without a resolved target is
      // treated as a plain response.
      return response.redirectUrl.has_value();
    default:
      return false;
  }
}

std::optional<HttpRequest> followingRequest(const HttpRequest& sent, const HttpResponse& redirect) {
  if (!isRedirect(redirect)) return std::nullopt;
  const std::string& target = *redirect.redirectUrl;
  // A step down from https to any other scheme yields no request, which onResult treats as the end
  // of the chain, handing back the redirect response itself.
  if (hasScheme(sent.url, "https") && !hasScheme(target, "https")) return std::nullopt;
  HttpRequest next = sent;
  next.url = target;
  const long status = redirect.statusCode;
  // 303 always becomes a bodiless GET; 301 and 302 do so only from POST, and 307 and 308 keep
  // method, body and headers, e.g. a PUT answered 302 is re-sent as PUT.
  const bool becomesGet = status == 303 || ((status == 301 || status == 302) && sent.method == "POST");
  if (becomesGet) {
    next.method = "GET";
    next.body.clear();
    next.bodyFile.reset();
    for (const char* field : {"Content-Type", "Content-Length", "Content-Encoding"}) next.headers.remove(field);
  }
  return next;
}

RedirectingTransfer::RedirectingTransfer(const Key&, std::shared_ptr<HttpTransport> transport, RedirectRule rule,
                                         HttpTransport::Completion completion)
    : transport_(std::move(transport)), rule_(std::move(rule)), completion_(std::move(completion)) {}

std::shared_ptr<RedirectingTransfer> RedirectingTransfer::start(std::shared_ptr<HttpTransport> transport,
                                                                HttpRequest request, RedirectRule rule,
                                                                HttpTransport::Completion completion,
                                                                SentBody sentBody) {
  auto transfer = std::make_shared<RedirectingTransfer>(Key{}, std::move(transport), std::move(rule),
                                                        std::move(completion));
  transfer->sentBody_ = sentBody;
  if (transfer->send(std::move(request)) != Sent::Started) return nullptr;
  return transfer;
}

RedirectingTransfer::Sent RedirectingTransfer::send(HttpRequest request) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || !transport_) return Sent::Cancelled;
  auto self = shared_from_this();
  HttpRequest sent;
  // Otherwise the body is moved out before the copy and put back, so the request sent carries the
  // bytes while the copy later handed to the rule holds none.
  if (sentBody_ == SentBody::Kept) {
    sent = request;
  } else {
    Data body = std::move(request.body);
    sent = request;
    request.body = std::move(body);
  }
  // The lock is held while starting, so that a completion arriving at once waits until current_ is set.
  current_ = transport_->start(std::move(request), [self, sent = std::move(sent)](HttpResult result) mutable {
    self->onResult(std::move(sent), std::move(result));
  });
  return current_ ? Sent::Started : Sent::Failed;
}

void RedirectingTransfer::onResult(HttpRequest sent, HttpResult result) {
  if (!result.response || !isRedirect(*result.response) || !rule_) return finish(std::move(result));
  std::optional<HttpRequest> next = rule_(sent, *result.response);
  if (!next) return finish(std::move(result));
  bool tooMany = false;
  {
    std::lock_guard lock(mutex_);
    current_.reset();
    // Once the hop count passes kMaxRedirects the chain ends with a too-many-redirects error
    // instead of another request.
    tooMany = ++redirects_ > kMaxRedirects;
  }
  if (tooMany) return finish(failure(urlError(kURLErrorHTTPTooManyRedirects, "too many HTTP redirects", sent.url)));
  const std::string url = next->url;
  switch (send(std::move(*next))) {
    case Sent::Started:
      break;
    case Sent::Cancelled:
      finish(failure(urlError(kURLErrorCancelled, "cancelled", url)));
      break;
    case Sent::Failed:
      finish(failure(urlError(kURLErrorCannotLoadFromNetwork, "the redirect could not be followed", url)));
      break;
  }
}

void RedirectingTransfer::finish(HttpResult result) {
  HttpTransport::Completion completion;
  std::shared_ptr<HttpTransport> transport;
  {
    std::lock_guard lock(mutex_);
    // Moving the completion out leaves a second finish() nothing to call, so the caller hears at
    // most once.
    completion = std::move(completion_);
    current_.reset();
    // Let go of the transport before the caller hears of the end, so that the caller's reference can
    // be the last one and the transport is shut down where the caller drops it.
    transport = std::move(transport_);
  }
  transport.reset();
  if (completion) completion(std::move(result));
}

void RedirectingTransfer::cancel() {
  std::optional<TransferId> running;
  std::shared_ptr<HttpTransport> transport;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    running = current_;
    transport = transport_;
  }
  // Called outside mutex_, since the resulting completion reaches onResult and finish(), which
  // take it; with no hop running, cancelled_ makes the next send() return Cancelled, which
  // onResult turns into a cancelled error.
  if (running && transport) transport->cancel(*running);
}

}  // namespace platform::http
