/*
 * Wraps one redirect-following transfer in a promise. The transfer's error rejects, and a response
 * fulfils whatever its status. A transfer that cannot start rejects with an unknown URL error.
 */
#include "platform-utilities/DUUURLSession+Promises.h"

#include "platform/http/Redirects.h"
#include "platform/http/UrlErrors.h"

using platform::http::HttpRequest;
using platform::http::HttpResult;

DZPPromise<DUUURLSessionDataResponse> duu_dataTaskPromiseWithRequest(
    const std::shared_ptr<platform::http::HttpTransport>& session, const HttpRequest& request) {
  using Promise = DZPPromise<DUUURLSessionDataResponse>;
  // The closure holds its own copies of the transport and the request.
  return Promise::async([session, request](Promise::Fulfill fulfill, Promise::Reject reject) {
    auto transfer = platform::http::RedirectingTransfer::start(
        session, request, platform::http::followingRequest, [fulfill, reject, url = request.url](HttpResult result) {
          if (result.error) return reject(std::move(*result.error));
          // A result with no error and no response still rejects, as kURLErrorUnknown naming the
          // URL.
          if (!result.response) {
            return reject(platform::http::urlError(platform::http::kURLErrorUnknown, "no response", url));
          }
          fulfill(DUUURLSessionDataResponse(std::move(*result.response), std::move(result.body)));
        });
    if (!transfer) {
      reject(platform::http::urlError(platform::http::kURLErrorUnknown, "the task could not be created", request.url));
    }
  });
}
