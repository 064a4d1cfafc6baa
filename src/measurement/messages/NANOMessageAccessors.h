// Field access by runtime index (0-based position in the message's schema, not the protobuf field number),
// converting between the cells of a message info and plain values.
//
// Getters always hand out copies and setters always copy what they are given: a sub-message that was got and
// changed changes its parent only once it is set back. A field whose kind does not fit the accessor, or an
// index outside the message, logs a line and answers the unset value (false, 0, 0.0, none) or does nothing.
#pragma once

#include "measurement/messages/NANOMessageBase.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

bool NANOMessageHasField(const NANOMessageBase& message, int32_t index); // repeated fields: always true
void NANOMessageClearField(const NANOMessageBase& message, int32_t index);

bool NANOMessageGetBool(const NANOMessageBase& message, int32_t index);
void NANOMessageSetBool(const NANOMessageBase& message, int32_t index, bool value);
// enum, int32 and uint32 fields; the bits are stored as given.
int32_t NANOMessageGetInt32(const NANOMessageBase& message, int32_t index);
void NANOMessageSetInt32(const NANOMessageBase& message, int32_t index, int32_t value);
// int64 and uint64 fields.
int64_t NANOMessageGetInt64(const NANOMessageBase& message, int32_t index);
void NANOMessageSetInt64(const NANOMessageBase& message, int32_t index, int64_t value);
float NANOMessageGetFloat(const NANOMessageBase& message, int32_t index);
void NANOMessageSetFloat(const NANOMessageBase& message, int32_t index, float value);
double NANOMessageGetDouble(const NANOMessageBase& message, int32_t index);
void NANOMessageSetDouble(const NANOMessageBase& message, int32_t index, double value);

// None when unset or not valid UTF-8. Setting none clears the field.
std::optional<std::string> NANOMessageGetString(const NANOMessageBase& message, int32_t index);
void NANOMessageSetString(const NANOMessageBase& message, int32_t index, const std::optional<std::string>& value);
// Singular string or bytes fields, as raw bytes.
std::optional<std::vector<uint8_t>> NANOMessageGetBytes(const NANOMessageBase& message, int32_t index);
void NANOMessageSetBytes(const NANOMessageBase& message, int32_t index,
                         const std::optional<std::vector<uint8_t>>& value);

// The sub-message's info for Get (none when unset or the kind does not fit); used by NANOMessageGetMessage.
const NANOMessageInfo* NANOMessageSubMessageInfo(const NANOMessageBase& message, int32_t index);
// A copy of the sub-message as a `T` (an MSRPB... class); none when unset or of another message type.
template <class T>
std::shared_ptr<T> NANOMessageGetMessage(const NANOMessageBase& message, int32_t index) {
  const NANOMessageInfo* info = NANOMessageSubMessageInfo(message, index);
  return info != nullptr ? T::initWithMessageInfo(info) : nullptr;
}
// Stores a deep copy. A value of another message type than the field's is refused.
void NANOMessageSetMessage(const NANOMessageBase& message, int32_t index, const NANOMessageBase& value);

// Repeated scalar, string and bytes fields as values: booleans, integers (uint64 elements keep their 64 bits,
// read back as the signed integer of the same bits), doubles, strings, data. None only when the field's array
// is missing; an empty field answers an empty array.
std::optional<platform::Value::Array> NANOMessageGetArray(const NANOMessageBase& message, int32_t index);
// Replaces the elements; none or an empty array empties the field. An element of the wrong kind leaves the
// whole field empty.
void NANOMessageSetArray(const NANOMessageBase& message, int32_t index,
                         const std::optional<platform::Value::Array>& values);

// Repeated message fields.
std::vector<const NANOMessageInfo*> NANOMessageElementInfos(const NANOMessageBase& message, int32_t index,
                                                             bool* present);
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> NANOMessageGetArray(const NANOMessageBase& message, int32_t index) {
  bool present = false;
  std::vector<const NANOMessageInfo*> infos = NANOMessageElementInfos(message, index, &present);
  if (!present) {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<T>> elements;
  elements.reserve(infos.size());
  for (const NANOMessageInfo* info : infos) {
    if (auto element = T::initWithMessageInfo(info)) {
      elements.push_back(std::move(element));
    }
  }
  return elements;
}
void NANOMessageSetMessageArray(const NANOMessageBase& message, int32_t index,
                                const std::vector<const NANOMessageBase*>& elements);
template <class T>
void NANOMessageSetArray(const NANOMessageBase& message, int32_t index,
                         const std::vector<std::shared_ptr<T>>& elements) {
  std::vector<const NANOMessageBase*> plain;
  plain.reserve(elements.size());
  for (const auto& element : elements) {
    plain.push_back(element.get());
  }
  NANOMessageSetMessageArray(message, index, plain);
}
