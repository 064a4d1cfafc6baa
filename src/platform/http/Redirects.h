#pragma once
// Redirects, applied above the transport: a rule sees every redirect response and decides whether the
// next request goes out or the redirect response itself is the answer.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/http/HttpTransport.h"

namespace platform::http {

// At most this many redirects are followed for one request; one more ends it with
// kURLErrorHTTPTooManyRedirects.
inline constexpr int kMaxRedirects = 16;

// The request to send next, or nothing to answer with the redirect response.
using RedirectRule = std::function<std::optional<HttpRequest>(const HttpRequest& sent, const HttpResponse& redirect)>;

// 300, 301, 302, 303, 307 or 308 with a target.
bool isRedirect(const HttpResponse& response);

// The request a redirect calls for: 303, and 301 or 302 after a POST, become a GET without a body; 307
// and 308 repeat the method and the body. Nothing when the redirect has no target, or when it would
// take an https request to plain http (the request and its answer would travel in clear text).
std::optional<HttpRequest> followingRequest(const HttpRequest& sent, const HttpResponse& redirect);

// One request and the redirects its rule follows, as one transfer with one completion.
class RedirectingTransfer : public std::enable_shared_from_this<RedirectingTransfer> {
 public:
  // Whether the rule sees the body of the request it is asked about. A rule that keeps the body itself
  // (a large upload) says Dropped, so that the transfer does not hold a second copy of it.
  enum class SentBody { Kept, Dropped };
  // The completion runs exactly once, on the transport's thread. Empty when the first transfer cannot
  // be started (the completion is then never called).
  static std::shared_ptr<RedirectingTransfer> start(std::shared_ptr<HttpTransport> transport, HttpRequest request,
                                                    RedirectRule rule, HttpTransport::Completion completion,
                                                    SentBody sentBody = SentBody::Kept);
  // Ends the transfer early; its completion runs with "cancelled" unless it has already run.
  void cancel();

  struct Key;
  RedirectingTransfer(const Key&, std::shared_ptr<HttpTransport> transport, RedirectRule rule,
                      HttpTransport::Completion completion);

 private:
  enum class Sent { Started, Cancelled, Failed };
  Sent send(HttpRequest request);
  void onResult(HttpRequest sent, HttpResult result);
  void finish(HttpResult result);

  std::shared_ptr<HttpTransport> transport_;
  RedirectRule rule_;
  std::mutex mutex_;
  HttpTransport::Completion completion_;
  std::optional<TransferId> current_;
  bool cancelled_ = false;
  int redirects_ = 0;
  SentBody sentBody_ = SentBody::Kept;
};

}  // namespace platform::http
