/*
 * Creates, copies, compares and archives transport events. create() fills in a fresh hyphen-free
 * ID, the default tier and an expiry seven days ahead. The payload is turned into bytes once, when
 * the data object is set. Those bytes are what hashing, equality, the description and the archive
 * use. Decoding restores everything except the data object itself, and refuses an archive without
 * payload bytes.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"

#include <algorithm>
#include <functional>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"
#include "platform/clock/Clock.h"
#include "platform/process/Uuid.h"

namespace {

// Archive keys shared by encode and decode.
constexpr const char* kEventIDKey = "VDZCOREventEventIDKey";
constexpr const char* kMappingIDKey = "VDZCOREventMappingIDKey";
constexpr const char* kTargetKey = "VDZCOREventTargetKey";
constexpr const char* kQoSTierKey = "VDZCOREventQoSTierKey";
constexpr const char* kClockSnapshotKey = "VDZCOREventClockSnapshotKey";
constexpr const char* kCustomDataKey = "VDZCOREventCustomDataKey";
constexpr const char* kExpirationDateKey = "VDZCOREventExpirationDateKey";
constexpr const char* kSerializedDataObjectBytesKey = "VDZCOREventSerializedDataObjectBytesKey";

std::size_t hashBytes(const VDZCOREvent::Bytes& bytes) {
  // A null byte pointer hashes to 0. Otherwise the contents are hashed, so equal bytes in separate
  // buffers hash alike.
  if (!bytes) return 0;
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

std::string VDZCOREvent::nextEventID() {
  std::string id = platform::process::makeUuidString();
  // Removing the four hyphens turns the 36-character UUID string into 32 characters.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::shared_ptr<VDZCOREvent> VDZCOREvent::create(const std::string& mappingID, std::int64_t target) {
  VDZCORAssert(!mappingID.empty(), "Please give a valid mapping ID");
  VDZCORAssert(target > 0, "A target cannot be negative or 0");
  // The assertions do not stop execution, so this check is what actually refuses bad input.
  if (mappingID.empty() || target <= 0) return nullptr;
  auto event = std::make_shared<VDZCOREvent>();
  event->eventID_ = nextEventID();
  event->mappingID_ = mappingID;
  event->target_ = target;
  event->qosTier_ = kVDZCOREventQoSDefault;
  // Example: an event created at 1000 s expires at 605800 s.
  event->expirationDate_ = platform::clock::wallTime() + kVDZCOREventLifetimeSeconds;
  VDZCORLogDebug("Event %@ created. ID:%@ mappingID: %@ target:%ld", *event, event->eventID_, mappingID, target);
  return event;
}

std::shared_ptr<VDZCOREvent> VDZCOREvent::copy() const {
  // Going through create gives the copy a fresh expiry. The new ID that create assigns is
  // overwritten on the next line with this event's ID.
  auto copy = create(mappingID_, target_);
  if (!copy) return nullptr;
  copy->eventID_ = eventID_;
  // The bytes were taken from this very object: share them instead of encoding a large payload again.
  copy->dataObject_ = dataObject_;
  // Without a data object no bytes are shared, even if this event holds decoded bytes.
  copy->serializedDataObjectBytes_ = dataObject_ ? serializedDataObjectBytes_ : nullptr;
  copy->qosTier_ = qosTier_;
  copy->clockSnapshot_ = clockSnapshot_;
  copy->customBytes_ = customBytes_;
  VDZCORLogDebug("Copying event %@ to event %@", *this, *copy);
  return copy;
}

void VDZCOREvent::setDataObject(std::shared_ptr<const VDZCOREventDataObject> dataObject) {
  dataObject_ = std::move(dataObject);
  // The bytes are taken once, here; later changes to the object are not reflected until it is set
  // again.
  serializedDataObjectBytes_ = dataObject_ ? std::make_shared<const Data>(dataObject_->transportBytes()) : nullptr;
}

std::size_t VDZCOREvent::hash() const {
  const std::hash<std::string> hashString;
  // Covers the same fields isEqual compares, leaving out the custom bytes and the expiry, so equal
  // events hash alike.
  return hashString(eventID_) ^ hashString(mappingID_) ^ (clockSnapshot_ ? clockSnapshot_->hash() : 0) ^
         hashBytes(serializedDataObjectBytes_) ^ static_cast<std::size_t>(target_) ^
         static_cast<std::size_t>(qosTier_);
}

bool VDZCOREvent::isEqual(const VDZCOREvent& other) const {
  // Two missing clocks count as equal, but one missing and one present do not. The bytes below
  // follow the same rule and are compared by content.
  const bool sameClock = (!clockSnapshot_ && !other.clockSnapshot_) ||
                         (clockSnapshot_ && other.clockSnapshot_ && clockSnapshot_->isEqual(*other.clockSnapshot_));
  const bool sameBytes =
      (!serializedDataObjectBytes_ && !other.serializedDataObjectBytes_) ||
      (serializedDataObjectBytes_ && other.serializedDataObjectBytes_ &&
       *serializedDataObjectBytes_ == *other.serializedDataObjectBytes_);
  return eventID_ == other.eventID_ && mappingID_ == other.mappingID_ && target_ == other.target_ &&
         qosTier_ == other.qosTier_ && sameClock && sameBytes;
}

std::string VDZCOREvent::description() const {
  return platform::format("<VDZCOREvent eventID:%@ mappingID:%@ target:%ld qosTier:%ld bytes:%lu>", eventID_,
                          mappingID_, target_, qosTier_,
                          serializedDataObjectBytes_ ? serializedDataObjectBytes_->size() : 0);
}

void VDZCOREvent::encode(platform::ArchiveEncoder& encoder) const {
  encoder.encodeString(kEventIDKey, eventID_);
  encoder.encodeString(kMappingIDKey, mappingID_);
  encoder.encodeInt64(kTargetKey, target_);
  encoder.encodeInt64(kQoSTierKey, qosTier_);
  // Optional parts are written only when present, and decode accepts their absence.
  if (clockSnapshot_) encoder.encodeObject(kClockSnapshotKey, *clockSnapshot_);
  if (customBytes_) encoder.encodeData(kCustomDataKey, *customBytes_);
  encoder.encodeDate(kExpirationDateKey, expirationDate_);
  if (serializedDataObjectBytes_) encoder.encodeData(kSerializedDataObjectBytesKey, *serializedDataObjectBytes_);
}

std::shared_ptr<platform::SecureCodable> VDZCOREvent::decode(platform::ArchiveDecoder& decoder) {
  auto event = std::make_shared<VDZCOREvent>();
  // Missing fields fall back to defaults: the mapping ID to empty, the event ID to a fresh one,
  // and the expiry to 0.
  event->mappingID_ = decoder.decodeString(kMappingIDKey).value_or("");
  event->target_ = decoder.decodeInt64(kTargetKey);
  auto eventID = decoder.decodeString(kEventIDKey);
  event->eventID_ = eventID ? std::move(*eventID) : nextEventID();
  event->qosTier_ = decoder.decodeInt64(kQoSTierKey);
  event->clockSnapshot_ = decoder.decodeObjectOfClass<VDZCORClock>(kClockSnapshotKey, kVDZCORClockClassName);
  event->customBytes_ = decoder.decodeData(kCustomDataKey);
  event->expirationDate_ = decoder.decodeDate(kExpirationDateKey).value_or(0);
  auto bytes = decoder.decodeData(kSerializedDataObjectBytesKey);
  // Payload bytes are required. The decoded event gets only the bytes, never a data object.
  if (decoder.error() || !bytes) return nullptr;
  event->serializedDataObjectBytes_ = std::make_shared<const Data>(std::move(*bytes));
  return event;
}
