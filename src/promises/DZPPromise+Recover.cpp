/*
 * A rejection is replaced by whatever the recovery returns; with no fulfil transform, values pass
 * on unchanged.
 */
#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::recover(const Queue& queue, RejectTransform recovery) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(recovery), "recovery");
  return chain(queue, nullptr, std::move(recovery));
}
