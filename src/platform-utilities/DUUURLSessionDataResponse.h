#pragma once
// The outcome of a data task that reached the server: its HTTP response and the body (empty when the
// server sent none). Immutable.
#include <optional>
#include <utility>

#include "platform/foundation/Value.h"
#include "platform/http/HttpMessage.h"

class DUUURLSessionDataResponse {
 public:
  DUUURLSessionDataResponse(platform::http::HttpResponse response, std::optional<platform::Value::Data> body)
      : HTTPResponse_(std::move(response)), HTTPBody_(std::move(body)) {}

  const platform::http::HttpResponse& HTTPResponse() const { return HTTPResponse_; }
  const std::optional<platform::Value::Data>& HTTPBody() const { return HTTPBody_; }

 private:
  platform::http::HttpResponse HTTPResponse_;
  std::optional<platform::Value::Data> HTTPBody_;
};
