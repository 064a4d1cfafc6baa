// Fast paths of the encoder for messages whose fields need no callbacks (see EncodeRules.h).
//
// Measuring walks the message once, adding up sizes. Writing goes backwards, from the end of the free space
// towards its start: each submessage's length is known once its content is written, so no submessage is
// measured again at every level above it, as writing forwards needs. The bytes are the same.
#include "VudavoDizuVuzorored/protobuf/EncodeRules.h"
#include "VudavoDizuVuzorored/protobuf/StreamPrimitives.h"

namespace pb_detail {
namespace {

// Tables with more fields than this take the general path when written backwards.
constexpr size_t max_fields_backwards = 128;

PB_ALWAYS_INLINE bool needs_general_path(const pb_field_descriptor* field) {
  uint8_t allocation = pb_type::allocation(field->type);
  return allocation == pb_type::callback || allocation == pb_type::invalid_allocation ||
         pb_type::logical(field->type) == pb_type::extension;
}

PB_ALWAYS_INLINE uint8_t wire_type_of(uint8_t type) {
  switch (pb_type::logical(type)) {
  case pb_type::fixed32:
    return pb_wire_fixed32;
  case pb_type::fixed64:
    return pb_wire_fixed64;
  case pb_type::bytes:
  case pb_type::string:
  case pb_type::submessage:
  case pb_type::fixed_length_bytes:
    return pb_wire_length_delimited;
  default:
    return pb_wire_varint;
  }
}

// The varint an integer field writes; false for a data size the general path reports.
PB_ALWAYS_INLINE bool integer_value(const pb_field_descriptor* field, const void* source, uint64_t* value) {
  uint8_t logical = pb_type::logical(field->type);
  if (logical == pb_type::uvarint) {
    switch (field->data_size) {
    case 1: *value = load<uint8_t>(source); return true;
    case 2: *value = load<uint16_t>(source); return true;
    case 4: *value = load<uint32_t>(source); return true;
    case 8: *value = load<uint64_t>(source); return true;
    default: return false;
    }
  }
  int64_t signed_value;
  switch (field->data_size) {
  case 1: signed_value = load<int8_t>(source); break;
  case 2: signed_value = load<int16_t>(source); break;
  case 4: signed_value = load<int32_t>(source); break;
  case 8: signed_value = load<int64_t>(source); break;
  default: return false;
  }
  *value = logical == pb_type::svarint ? zigzag(signed_value) : static_cast<uint64_t>(signed_value);
  return true;
}

// Length and first byte of a length-delimited element's payload; false for what the general path reports.
PB_ALWAYS_INLINE bool payload_of(const pb_field_descriptor* field, const void* source, const uint8_t** bytes,
                       size_t* length) {
  switch (pb_type::logical(field->type)) {
  case pb_type::bytes: {
    if (source == nullptr) {
      *bytes = nullptr, *length = 0;
      return true;
    }
    const auto* block = static_cast<const pb_bytes_block*>(source);
    *length = load<uint32_t>(block);
    *bytes = pb_bytes_data(block);
    return pb_type::allocation(field->type) == pb_type::allocated ||
           *length + sizeof(uint32_t) <= field->data_size;
  }
  case pb_type::string: {
    const char* text = static_cast<const char*>(source);
    *bytes = reinterpret_cast<const uint8_t*>(text);
    if (text == nullptr) {
      *length = 0;
    } else {
      *length = pb_type::allocation(field->type) == pb_type::allocated ? std::strlen(text)
                                                                       : strnlen(text, field->data_size);
    }
    return true;
  }
  default: // fixed-length bytes
    *bytes = static_cast<const uint8_t*>(source);
    *length = field->data_size;
    return true;
  }
}

PB_ALWAYS_INLINE bool element_size(const pb_field_descriptor* field, const void* source, size_t* size) {
  switch (pb_type::logical(field->type)) {
  case pb_type::boolean:
    *size = 1;
    return true;
  case pb_type::varint:
  case pb_type::uvarint:
  case pb_type::svarint: {
    uint64_t value;
    if (!integer_value(field, source, &value)) {
      return false;
    }
    *size = pb_varint_size(value);
    return true;
  }
  case pb_type::fixed32:
    *size = 4;
    return true;
  case pb_type::fixed64:
    *size = 8;
    return true;
  case pb_type::bytes:
  case pb_type::string:
  case pb_type::fixed_length_bytes: {
    const uint8_t* bytes;
    size_t length;
    if (!payload_of(field, source, &bytes, &length)) {
      return false;
    }
    *size = pb_varint_size(length) + length;
    return true;
  }
  case pb_type::submessage: {
    size_t length;
    if (pb_sub_table(field) == nullptr || !measure_message(pb_sub_table(field), source, &length)) {
      return false;
    }
    *size = pb_varint_size(length) + length;
    return true;
  }
  default:
    return false;
  }
}

PB_ALWAYS_INLINE bool put_varint(uint8_t** end, const uint8_t* begin, uint64_t value) {
  if (value < 0x80 && *end > begin) {
    *--*end = static_cast<uint8_t>(value);
    return true;
  }
  size_t size = pb_varint_size(value);
  if (static_cast<size_t>(*end - begin) < size) {
    return false;
  }
  *end -= size;
  uint8_t* out = *end;
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out = static_cast<uint8_t>(value);
  return true;
}

PB_ALWAYS_INLINE bool put_bytes(uint8_t** end, const uint8_t* begin, const void* bytes, size_t length) {
  if (static_cast<size_t>(*end - begin) < length) {
    return false;
  }
  *end -= length;
  if (length > 0) {
    std::memcpy(*end, bytes, length);
  }
  return true;
}

PB_ALWAYS_INLINE bool put_little_endian(uint8_t** end, const uint8_t* begin, uint64_t value, size_t width) {
  if (static_cast<size_t>(*end - begin) < width) {
    return false;
  }
  *end -= width;
  for (size_t i = 0; i < width; ++i) {
    (*end)[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return true;
}

// One value without its key, ending at *end.
PB_ALWAYS_INLINE bool put_element(const pb_field_descriptor* field, const void* source, uint8_t** end,
                                  uint8_t* begin) {
  switch (pb_type::logical(field->type)) {
  case pb_type::boolean:
    return put_varint(end, begin, load<uint8_t>(source) != 0 ? 1 : 0);
  case pb_type::varint:
  case pb_type::uvarint:
  case pb_type::svarint: {
    uint64_t value;
    return integer_value(field, source, &value) && put_varint(end, begin, value);
  }
  case pb_type::fixed32:
    return put_little_endian(end, begin, load<uint32_t>(source), 4);
  case pb_type::fixed64:
    return put_little_endian(end, begin, load<uint64_t>(source), 8);
  case pb_type::bytes:
  case pb_type::string:
  case pb_type::fixed_length_bytes: {
    const uint8_t* bytes;
    size_t length;
    return payload_of(field, source, &bytes, &length) && put_bytes(end, begin, bytes, length) &&
           put_varint(end, begin, length);
  }
  case pb_type::submessage: {
    uint8_t* content_end = *end;
    return pb_sub_table(field) != nullptr && write_message_backwards(pb_sub_table(field), source, begin, end) &&
           put_varint(end, begin, static_cast<size_t>(content_end - *end));
  }
  default:
    return false;
  }
}

} // namespace

bool measure_message(const pb_field_descriptor* table, const void* structure, size_t* size) {
  const auto* base = static_cast<const uint8_t*>(structure);
  size_t total = 0;
  size_t offset = 0;
  size_t previous_storage = 0;
  for (const pb_field_descriptor* field = table; field->field_number != 0; ++field) {
    if (field->data_offset != pb_shares_previous_storage) {
      offset += previous_storage + field->data_offset;
    }
    previous_storage = pb_storage_size(*field);
    if (needs_general_path(field)) {
      return false;
    }
    const uint8_t* storage = base + offset;
    FieldValues values = values_of(field, storage, field->size_offset != 0 ? storage + field->size_offset : nullptr);
    if (values.presence == Presence::absent) {
      continue;
    }
    if (values.presence != Presence::present) {
      return false;
    }
    size_t key = pb_varint_size(uint64_t{field->field_number} << 3);
    if (pb_type::repetition(field->type) != pb_type::repeated) {
      size_t element;
      if (!element_size(field, values.data, &element)) {
        return false;
      }
      total += key + element;
    } else if (pb_type::packable(field->type)) {
      size_t payload = 0;
      if (pb_type::logical(field->type) == pb_type::fixed32) {
        payload = size_t{4} * values.count;
      } else if (pb_type::logical(field->type) == pb_type::fixed64) {
        payload = size_t{8} * values.count;
      } else {
        for (uint32_t i = 0; i < values.count; ++i) {
          size_t element;
          if (!element_size(field, element_at(field, values.data, i), &element)) {
            return false;
          }
          payload += element;
        }
      }
      total += key + pb_varint_size(payload) + payload;
    } else {
      for (uint32_t i = 0; i < values.count; ++i) {
        size_t element;
        if (!element_size(field, element_at(field, values.data, i), &element)) {
          return false;
        }
        total += key + element;
      }
    }
  }
  *size = total;
  return true;
}

bool write_message_backwards(const pb_field_descriptor* table, const void* structure, uint8_t* begin,
                             uint8_t** end) {
  // Fields are written last to first, so their offsets are found first.
  size_t offsets[max_fields_backwards];
  size_t count = 0;
  size_t offset = 0;
  size_t previous_storage = 0;
  for (const pb_field_descriptor* field = table; field->field_number != 0; ++field, ++count) {
    if (count == max_fields_backwards || needs_general_path(field)) {
      return false;
    }
    if (field->data_offset != pb_shares_previous_storage) {
      offset += previous_storage + field->data_offset;
    }
    previous_storage = pb_storage_size(*field);
    offsets[count] = offset;
  }

  const auto* base = static_cast<const uint8_t*>(structure);
  while (count-- > 0) {
    const pb_field_descriptor* field = table + count;
    const uint8_t* storage = base + offsets[count];
    FieldValues values = values_of(field, storage, field->size_offset != 0 ? storage + field->size_offset : nullptr);
    if (values.presence == Presence::absent) {
      continue;
    }
    if (values.presence != Presence::present) {
      return false;
    }
    uint64_t key = uint64_t{field->field_number} << 3;
    if (pb_type::repetition(field->type) != pb_type::repeated) {
      if (!put_element(field, values.data, end, begin) || !put_varint(end, begin, key | wire_type_of(field->type))) {
        return false;
      }
    } else if (pb_type::packable(field->type)) {
      uint8_t* payload_end = *end;
      for (uint32_t i = values.count; i-- > 0;) {
        if (!put_element(field, element_at(field, values.data, i), end, begin)) {
          return false;
        }
      }
      if (!put_varint(end, begin, static_cast<size_t>(payload_end - *end)) ||
          !put_varint(end, begin, key | pb_wire_length_delimited)) {
        return false;
      }
    } else {
      uint64_t element_key = key | wire_type_of(field->type);
      for (uint32_t i = values.count; i-- > 0;) {
        if (!put_element(field, element_at(field, values.data, i), end, begin) ||
            !put_varint(end, begin, element_key)) {
          return false;
        }
      }
    }
  }
  return true;
}

} // namespace pb_detail
