#pragma once
// A fixed number of slots holding the most recent elements: a push writes the slot at `tailIndex` and
// moves it on, overwriting the oldest element once every slot is full. The slot array is made once and
// never grows or shrinks. A plain value without locking; its owner serialises access.
//
// `tailIndex` comes from stored JSON unchecked, so every use bounds-checks it: a push with an index
// outside the slots fails with the out-of-bounds error and changes nothing, and a pop never reads
// outside the slots.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app-configuration/heartbeats/JsonCoding.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace DazozovaCoreInternal {

inline constexpr const char* kRingBufferErrorDomain = "DazozovaCoreInternal.RingBuffer.Error";
enum RingBufferErrorCode : int { kRingBufferOutOfBoundsPush = 1 };
inline constexpr const char* kRingBufferPushIndexKey = "pushIndex";
inline constexpr const char* kRingBufferEndIndexKey = "endIndex";

// "Out-of-bounds push at index 5 to ring buffer withend index of 3." (the pieces are joined as the
// receiving side has always seen them).
inline std::string outOfBoundsPushDescription(std::int64_t pushIndex, std::int64_t endIndex) {
  return "Out-of-bounds push at index " + std::to_string(pushIndex) + " to ring buffer with" + "end index of " +
         std::to_string(endIndex) + ".";
}

inline platform::Error outOfBoundsPushError(std::int64_t pushIndex, std::int64_t endIndex) {
  return platform::Error(kRingBufferErrorDomain, kRingBufferOutOfBoundsPush,
                         {{platform::kLocalizedDescriptionKey, outOfBoundsPushDescription(pushIndex, endIndex)},
                          {kRingBufferPushIndexKey, pushIndex},
                          {kRingBufferEndIndexKey, endIndex}});
}

template <class Element>
class RingBuffer {
 public:
  explicit RingBuffer(std::int64_t capacity = 0)
      : circularQueue_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0) {}

  // Answers the element the push replaced (the oldest once the buffer is full). With no slots nothing is
  // stored; with `tailIndex` outside the slots the buffer is unchanged and the out-of-bounds error is
  // answered.
  platform::Result<std::optional<Element>> push(Element element) {
    const auto endIndex = slotCount();
    if (endIndex == 0) return std::optional<Element>();
    if (tailIndex_ < 0 || tailIndex_ >= endIndex) return outOfBoundsPushError(tailIndex_, endIndex);
    auto& slot = circularQueue_[static_cast<std::size_t>(tailIndex_)];
    std::optional<Element> replaced = std::exchange(slot, std::move(element));
    tailIndex_ = tailIndex_ + 1 == endIndex ? 0 : tailIndex_ + 1;
    return replaced;
  }

  // Moves `tailIndex` back one slot (from the first to the last) and takes what that slot holds. A stored
  // index beyond the slots names no slot: the buffer is left as it is and nothing is answered.
  std::optional<Element> pop() {
    const auto endIndex = slotCount();
    if (endIndex == 0) return std::nullopt;
    // Compared before subtracting: a stored index may be the most negative integer.
    const std::int64_t index = tailIndex_ <= 0 ? endIndex - 1 : tailIndex_ - 1;
    if (index >= endIndex) return std::nullopt;
    tailIndex_ = index;
    return std::exchange(circularQueue_[static_cast<std::size_t>(index)], std::nullopt);
  }

  // The present elements in slot order (slot 0 first), which after a wrap-round puts the newest first.
  std::vector<Element> elements() const {
    std::vector<Element> out;
    for (const auto& slot : circularQueue_) {
      if (slot) out.push_back(*slot);
    }
    return out;
  }

  const std::vector<std::optional<Element>>& circularQueue() const { return circularQueue_; }
  std::int64_t tailIndex() const { return tailIndex_; }
  std::int64_t slotCount() const { return static_cast<std::int64_t>(circularQueue_.size()); }

  bool operator==(const RingBuffer&) const = default;

  // {"circularQueue":[<element> | null, …one per slot],"tailIndex":n}
  platform::Value jsonValue() const {
    platform::Value::Array slots;
    slots.reserve(circularQueue_.size());
    for (const auto& slot : circularQueue_) slots.push_back(slot ? slot->jsonValue() : platform::Value());
    return platform::Value::dictionary({{"circularQueue", std::move(slots)}, {"tailIndex", tailIndex_}});
  }

  // Both keys are required; the slot count is the array's length and `tailIndex` is taken as stored.
  static platform::Result<RingBuffer> fromJsonValue(const platform::Value& value) {
    const platform::Value* slots = requiredKey(value, "circularQueue");
    const platform::Value* tail = requiredKey(value, "tailIndex");
    if (!slots || !tail) return decodingError("ring buffer: a key is missing");
    if (!slots->isArray()) return decodingError("ring buffer: \"circularQueue\" is not an array");
    if (!tail->isInteger()) return decodingError("ring buffer: \"tailIndex\" is not an integer");
    RingBuffer buffer;
    buffer.circularQueue_.reserve(slots->array()->size());
    for (const platform::Value& slot : *slots->array()) {
      if (slot.isNull()) {
        buffer.circularQueue_.emplace_back();
        continue;
      }
      auto element = Element::fromJsonValue(slot);
      if (!element) return element.error();
      buffer.circularQueue_.emplace_back(std::move(element).value());
    }
    buffer.tailIndex_ = *tail->integer();
    return buffer;
  }

 private:
  std::vector<std::optional<Element>> circularQueue_;
  std::int64_t tailIndex_ = 0;
};

}  // namespace DazozovaCoreInternal
