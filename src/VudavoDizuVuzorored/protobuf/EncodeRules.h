// What a field contributes to an encoding: the presence and count rules of the general encoder, and the fast
// paths that compile the same rules into per-table plans (FastEncode.cpp). Both must write the same bytes; the
// differential tests hold them to it (internal to the coder).
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"

#include <cstring>

#define PB_ALWAYS_INLINE [[gnu::always_inline]] inline

namespace pb_detail {

template <typename T>
PB_ALWAYS_INLINE T load(const void* source) {
  T value;
  std::memcpy(&value, source, sizeof(T));
  return value;
}

template <typename T>
PB_ALWAYS_INLINE void store(void* destination, T value) {
  std::memcpy(destination, &value, sizeof(T));
}

PB_ALWAYS_INLINE uint32_t count_at(const void* companion) { return load<uint32_t>(companion); }
PB_ALWAYS_INLINE const void* pointer_at(const void* storage) { return load<const void*>(storage); }

// The zero value of implicit presence: an optional field without a presence flag is written only when it
// differs from this.
bool field_is_zero(const pb_field_descriptor* field, const void* storage, const void* companion);
bool message_is_zero(const pb_field_descriptor* table, const void* structure);

// For allocated strings and bytes the array holds pointers, one block per element.
PB_ALWAYS_INLINE const void* element_at(const pb_field_descriptor* field, const void* elements, size_t index) {
  const void* element = static_cast<const uint8_t*>(elements) + index * field->data_size;
  uint8_t logical = pb_type::logical(field->type);
  if (pb_type::allocation(field->type) == pb_type::allocated &&
      (logical == pb_type::string || logical == pb_type::bytes)) {
    return pointer_at(element);
  }
  return element;
}

// How many values an inline or allocated field writes, and where they are.
enum class Presence { absent, present, missing_required, too_many };
struct FieldValues {
  Presence presence;
  uint32_t count;   // values to write: 1 for a single field
  const void* data; // the first value (for allocated fields, the stored pointer)
};

PB_ALWAYS_INLINE FieldValues values_of(const pb_field_descriptor* field, const void* storage, const void* companion) {
  bool allocated = pb_type::allocation(field->type) == pb_type::allocated;
  const void* data = allocated ? pointer_at(storage) : storage;
  uint8_t logical = pb_type::logical(field->type);
  // Strings and bytes without a block are written empty; other allocated values without one have nothing
  // to write.
  bool writable = data != nullptr || logical == pb_type::string || logical == pb_type::bytes;
  switch (pb_type::repetition(field->type)) {
  case pb_type::required:
    if (allocated && data == nullptr) {
      return {Presence::missing_required, 0, data};
    }
    return {Presence::present, 1, data};
  case pb_type::optional: {
    bool present;
    if (companion != nullptr) {
      present = load<uint8_t>(companion) != 0;
    } else {
      present = allocated ? data != nullptr : !field_is_zero(field, storage, nullptr);
    }
    return {present && writable ? Presence::present : Presence::absent, 1, data};
  }
  case pb_type::oneof:
    if (companion == nullptr || count_at(companion) != field->field_number || !writable) {
      return {Presence::absent, 0, data};
    }
    return {Presence::present, 1, data};
  default: { // repeated
    uint32_t count;
    if (companion != nullptr) {
      count = count_at(companion);
    } else {
      count = allocated ? 0 : field->array_size; // an inline array without a count is a fixed-count array
    }
    if (count == 0 || data == nullptr) {
      return {Presence::absent, 0, data};
    }
    if (!allocated && count > field->array_size) {
      return {Presence::too_many, count, data};
    }
    return {Presence::present, count, data};
  }
  }
}

// Fast paths for messages without callback or extension fields, over counting and memory streams. Both answer
// false when the message needs the general encoder (a callback or extension, something it reports as an
// error, or a message beyond the fast paths' fixed limits); they never set an error themselves.
bool measure_message(const pb_field_descriptor* table, const void* structure, size_t* size);
// Writes the message so that it ends at `end`, never below `begin`; false also when it does not fit.
bool write_message_backwards(const pb_field_descriptor* table, const void* structure, uint8_t* begin, uint8_t** end);

} // namespace pb_detail
