#pragma once
// The unit a transport client sends: one opaque payload for one target, tagged with the client's
// mapping ID, a quality-of-service tier, an expiry and the clock snapshot taken when it was sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORClock.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTargets.h"
#include "platform/foundation/TaggedJson.h"
#include "platform/foundation/Value.h"

inline constexpr const char* kVDZCOREventClassName = "VDZCOREvent";
inline constexpr double kVDZCOREventLifetimeSeconds = 604800;  // seven days

// A payload that can give its bytes for transport.
class VDZCOREventDataObject {
 public:
  virtual ~VDZCOREventDataObject() = default;
  virtual platform::Value::Data transportBytes() const = 0;
};

class VDZCOREvent : public platform::SecureCodable {
 public:
  using Data = platform::Value::Data;
  using Bytes = std::shared_ptr<const Data>;

  // 32 upper-case hexadecimal characters.
  static std::string nextEventID();
  // Empty (after a non-fatal assertion) for an empty mapping ID or a target below 1.
  static std::shared_ptr<VDZCOREvent> create(const std::string& mappingID, std::int64_t target);

  // A new event of the same mapping ID and target with this one's ID, data object, tier, clock snapshot
  // and custom bytes, and an expiry of its own. An event read back from disk has no data object, so its
  // copy has no bytes.
  std::shared_ptr<VDZCOREvent> copy() const;

  const std::string& eventID() const { return eventID_; }
  void setEventID(std::string eventID) { eventID_ = std::move(eventID); }
  const std::string& mappingID() const { return mappingID_; }
  std::int64_t target() const { return target_; }

  const std::shared_ptr<const VDZCOREventDataObject>& dataObject() const { return dataObject_; }
  // Keeps the object and takes its bytes now (no object: no bytes).
  void setDataObject(std::shared_ptr<const VDZCOREventDataObject> dataObject);
  // Empty when there are none.
  const Bytes& serializedDataObjectBytes() const { return serializedDataObjectBytes_; }

  std::int64_t qosTier() const { return qosTier_; }
  void setQosTier(std::int64_t tier) { qosTier_ = tier; }
  const std::shared_ptr<const VDZCORClock>& clockSnapshot() const { return clockSnapshot_; }
  void setClockSnapshot(std::shared_ptr<const VDZCORClock> clock) { clockSnapshot_ = std::move(clock); }
  double expirationDate() const { return expirationDate_; }  // seconds since 1970
  void setExpirationDate(double secondsSince1970) { expirationDate_ = secondsSince1970; }
  const std::optional<Data>& customBytes() const { return customBytes_; }
  void setCustomBytes(std::optional<Data> bytes) { customBytes_ = std::move(bytes); }

  std::size_t hash() const;
  // Equal IDs, mapping IDs, targets, tiers, clocks and bytes.
  bool isEqual(const VDZCOREvent& other) const;
  std::string description() const;

  std::string className() const override { return kVDZCOREventClassName; }
  void encode(platform::ArchiveEncoder& encoder) const override;
  // Empty when the archive holds no payload bytes.
  static std::shared_ptr<platform::SecureCodable> decode(platform::ArchiveDecoder& decoder);

 private:
  std::string eventID_;
  std::string mappingID_;
  std::int64_t target_ = 0;
  std::shared_ptr<const VDZCOREventDataObject> dataObject_;
  Bytes serializedDataObjectBytes_;
  std::int64_t qosTier_ = kVDZCOREventQoSDefault;
  std::shared_ptr<const VDZCORClock> clockSnapshot_;
  double expirationDate_ = 0;
  std::optional<Data> customBytes_;
};
