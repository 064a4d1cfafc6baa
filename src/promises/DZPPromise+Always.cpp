#include "promises/DZPPromiseCore.h"

DZPPromiseCore::Ptr DZPPromiseCore::always(const Queue& queue, platform::UniqueFunction<void()> work) {
  dzp::detail::requireParameter(queue.valid(), "queue");
  dzp::detail::requireParameter(static_cast<bool>(work), "work");
  // Only one of the two transforms ever runs; they share the block.
  auto shared = std::make_shared<platform::UniqueFunction<void()>>(std::move(work));
  return chain(
      queue,
      [shared](const Box& value) {
        (*shared)();
        return Resolution(value);
      },
      [shared](const platform::Error& error) {
        (*shared)();
        return Resolution(error);
      });
}
