/*
 * Runs the reject block on a rejection and passes the same error on; a fulfilment bypasses it
 * because chain gets no fulfil transform.
 */
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::catchError(const Queue& queue,
                                               platform::UniqueFunction<void(const platform::Error&)> reject) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(reject), "reject");
  return chain(queue, nullptr, [reject = std::move(reject)](const platform::Error& error) mutable {
    reject(error);
    return Resolution(error);
  });
}
