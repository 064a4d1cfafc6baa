#pragma once
// What moves HTTP requests: start a transfer, learn its outcome once, cancel it. The transport never
// follows redirects (a redirect response is handed back with its resolved target; see Redirects.h)
// and keeps no cookies or cache.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/foundation/UniqueFunction.h"
#include "platform/http/HttpMessage.h"

namespace platform::http {

using TransferId = std::uint64_t;

class HttpTransport {
 public:
  // Called exactly once per started transfer, on a thread of the transport: it must not block. It may
  // start or cancel transfers.
  using Completion = UniqueFunction<void(HttpResult)>;

  virtual ~HttpTransport() = default;

  // Empty when the transfer cannot be set up (the body file cannot be opened, the transport is shutting
  // down); the completion is then never called.
  virtual std::optional<TransferId> start(HttpRequest request, Completion completion) = 0;
  // Ends a transfer early: its completion runs with the URL error "cancelled" unless it has already
  // run or is running. Unknown ids are ignored.
  virtual void cancel(TransferId id) = 0;

  // The transport the system's components send through: a CurlTransport made on first use (never
  // destroyed), unless one was set.
  static std::shared_ptr<HttpTransport> shared();
  // Replaces the shared transport for the requests started from now on (tests: a FakeTransport, or a
  // CurlTransport that trusts a test CA); nullptr restores the default.
  static void setShared(std::shared_ptr<HttpTransport> transport);
};

}  // namespace platform::http
