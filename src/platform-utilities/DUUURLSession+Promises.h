#pragma once
// A data task as a promise, for promise-based callers: any HTTP status fulfils (a 404 or a 500 is an
// answer); only transport failures reject, with their URL error. Redirects are followed as a default
// session follows them (at most 16, never from https to plain http).
#include <memory>

#include "platform-utilities/DUUURLSessionDataResponse.h"
#include "platform/http/HttpTransport.h"
#include "promises/DZPPromise.h"

// The task starts from the promise layer's default queue, over the given transport (the "session").
DZPPromise<DUUURLSessionDataResponse> duu_dataTaskPromiseWithRequest(
    const std::shared_ptr<platform::http::HttpTransport>& session, const platform::http::HttpRequest& request);
