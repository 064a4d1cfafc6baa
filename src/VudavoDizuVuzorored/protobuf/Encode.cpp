/*
 * Encodes a message's fields into the binary encoding, with two fast paths tried first and a
 * general field-by-field path. pb_encode_message hands a counting stream to measure_message and a
 * memory stream to write_message_backwards; whatever they decline is encoded by walking the table
 * with pb_field_iterator. Each field either runs its extension list or goes through encode_field,
 * which asks values_of whether and how many values to write, then encode_array or encode_element.
 * Submessages are written in two passes, a count and then a write through a window of the counted
 * size. field_is_zero and message_is_zero supply the zero test that values_of uses for implicit
 * presence.
 */
#include "VudavoDizuVuzorored/protobuf/Encode.h"

#include "VudavoDizuVuzorored/protobuf/EncodeRules.h"
#include "VudavoDizuVuzorored/protobuf/FieldIterator.h"
#include "VudavoDizuVuzorored/protobuf/StreamPrimitives.h"

#include <cstring>

using namespace pb_detail;

namespace pb_detail {

// The companion decides first: a required field is never zero, a repeated one only with a count of
// 0, a oneof when no member is selected, an optional one when its has-flag byte is 0. Without a
// companion, a repeated field is never zero, and other fields are judged by their storage. For
// example, an inline int32 holding 00 00 00 00 falls through to the byte scan and is zero.
bool field_is_zero(const pb_field_descriptor* field, const void* storage, const void* companion) {
  switch (pb_type::repetition(field->type)) {
  case pb_type::required:
    return false;
  case pb_type::repeated:
    return companion != nullptr && count_at(companion) == 0;
  case pb_type::oneof:
    if (companion != nullptr) {
      return count_at(companion) == 0;
    }
    break;
  default:
    if (companion != nullptr) {
      return load<uint8_t>(companion) == 0;
    }
    break;
  }
  switch (pb_type::allocation(field->type)) {
  case pb_type::allocated:
    return pointer_at(storage) == nullptr;
  case pb_type::inline_storage:
    switch (pb_type::logical(field->type)) {
    case pb_type::bytes:
      return load<uint32_t>(storage) == 0;
    case pb_type::string:
      return *static_cast<const char*>(storage) == '\0';
    case pb_type::fixed_length_bytes:
      // Fixed-length bytes always write all data_size bytes, so only a zero-sized field counts as
      // zero.
      return field->data_size == 0;
    case pb_type::submessage:
      return message_is_zero(pb_sub_table(field), storage);
    default:
      break;
    }
    break;
  default:
    break;
  }
  const auto* bytes = static_cast<const uint8_t*>(storage);
  for (uint32_t i = 0; i < field->data_size; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// A null table, or one without fields, counts as zero. The const_cast only satisfies the iterator;
// storage is only read here.
bool message_is_zero(const pb_field_descriptor* table, const void* structure) {
  pb_field_iterator iter;
  if (table == nullptr || !pb_iter_first_field(&iter, table, const_cast<void*>(structure))) {
    return true;
  }
  do {
    if (!field_is_zero(iter.current, iter.storage, iter.companion)) {
      return false;
    }
  } while (pb_iter_next_field(&iter));
  return true;
}

} // namespace pb_detail

namespace {

// Widens by data_size. A uvarint is zero-extended; varint and svarint are sign-extended, so an
// int32 of -1 becomes 64 one-bits and a ten-byte varint. An svarint is zigzagged, so -1 writes 1
// and 1 writes 2.
bool encode_integer(pb_output_stream* stream, const pb_field_descriptor* field, const void* source) {
  uint8_t logical = pb_type::logical(field->type);
  uint64_t value;
  if (logical == pb_type::uvarint) {
    switch (field->data_size) {
    case 1: value = load<uint8_t>(source); break;
    case 2: value = load<uint16_t>(source); break;
    case 4: value = load<uint32_t>(source); break;
    case 8: value = load<uint64_t>(source); break;
    default: return pb_fail(stream, "invalid data_size");
    }
    return write_varint(stream, value);
  }
  int64_t signed_value;
  switch (field->data_size) {
  case 1: signed_value = load<int8_t>(source); break;
  case 2: signed_value = load<int16_t>(source); break;
  case 4: signed_value = load<int32_t>(source); break;
  case 8: signed_value = load<int64_t>(source); break;
  default: return pb_fail(stream, "invalid data_size");
  }
  value = logical == pb_type::svarint ? zigzag(signed_value) : static_cast<uint64_t>(signed_value);
  return write_varint(stream, value);
}

// One value without its key. For allocated strings and bytes `source` is the value's own block (or none).
bool encode_element(pb_output_stream* stream, const pb_field_descriptor* field, const void* source) {
  switch (pb_type::logical(field->type)) {
  case pb_type::boolean:
    // Any nonzero byte writes 1, so a stored boolean of 2 still encodes as true.
    return write_varint(stream, load<uint8_t>(source) != 0 ? 1 : 0);
  case pb_type::varint:
  case pb_type::uvarint:
  case pb_type::svarint:
    return encode_integer(stream, field, source);
  case pb_type::fixed32:
    return pb_write_fixed32(stream, source);
  case pb_type::fixed64:
    return pb_write_fixed64(stream, source);
  case pb_type::bytes: {
    if (source == nullptr) {
      return write_varint(stream, 0);
    }
    const auto* block = static_cast<const pb_bytes_block*>(source);
    uint32_t length = load<uint32_t>(block);
    // An inline bytes field holds its uint32 length and its data within data_size. With a
    // data_size of 12, lengths up to 8 pass.
    if (pb_type::allocation(field->type) != pb_type::allocated &&
        size_t{length} + sizeof(uint32_t) > field->data_size) {
      return pb_fail(stream, "bytes size exceeded");
    }
    return pb_write_length_delimited(stream, pb_bytes_data(block), length);
  }
  case pb_type::string: {
    if (source == nullptr) {
      return write_varint(stream, 0);
    }
    const char* text = static_cast<const char*>(source);
    // Allocated strings are read up to their terminator; inline ones may fill data_size without
    // one, so strnlen bounds the scan.
    size_t length = pb_type::allocation(field->type) == pb_type::allocated ? std::strlen(text)
                                                                           : strnlen(text, field->data_size);
    return pb_write_length_delimited(stream, reinterpret_cast<const uint8_t*>(text), length);
  }
  case pb_type::fixed_length_bytes:
    return pb_write_length_delimited(stream, static_cast<const uint8_t*>(source), field->data_size);
  case pb_type::submessage:
    if (pb_sub_table(field) == nullptr) {
      return pb_fail(stream, "invalid field descriptor");
    }
    return pb_write_submessage(stream, pb_sub_table(field), source);
  default:
    return pb_fail(stream, "invalid field type");
  }
}

// Packable arrays need their payload length before the values. Fixed widths are multiplied out;
// varints are encoded once into a counting stream. For example, uvarints 1, 300 and 5 take 1 + 2 +
// 1 = 4 bytes. A failure in that pass is reported on the real stream.
bool encode_array(pb_output_stream* stream, const pb_field_descriptor* field, const void* elements,
                  uint32_t count) {
  if (pb_type::packable(field->type)) {
    // Packable arrays are always written packed: one key, the payload's length, then the bare values.
    if (!write_key(stream, pb_wire_length_delimited, field->field_number)) {
      return false;
    }
    size_t size;
    if (pb_type::logical(field->type) == pb_type::fixed32) {
      size = size_t{4} * count;
    } else if (pb_type::logical(field->type) == pb_type::fixed64) {
      size = size_t{8} * count;
    } else {
      pb_output_stream counter{};
      for (uint32_t i = 0; i < count; ++i) {
        if (!encode_element(&counter, field, element_at(field, elements, i))) {
          return pb_fail(stream, counter.error);
        }
      }
      size = counter.bytes_written;
    }
    if (!write_varint(stream, size)) {
      return false;
    }
    // A counting stream already knows the payload size, so the second encoding of the elements is
    // skipped.
    if (stream->write == nullptr) {
      stream->bytes_written += size;
      return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (!encode_element(stream, field, element_at(field, elements, i))) {
        return false;
      }
    }
    return true;
  }
  // Strings, bytes and submessages are not packable and get one key per element.
  for (uint32_t i = 0; i < count; ++i) {
    if (!pb_write_field_tag(stream, field) || !encode_element(stream, field, element_at(field, elements, i))) {
      return false;
    }
  }
  return true;
}

bool encode_field(pb_output_stream* stream, const pb_field_descriptor* field, const void* storage,
                  const void* companion) {
  uint8_t allocation = pb_type::allocation(field->type);
  // A callback slot without an encode function writes nothing; a failing callback is reported as a
  // callback error.
  if (allocation == pb_type::callback) {
    const auto* slot = static_cast<const pb_callback_slot*>(storage);
    if (slot->function.encode != nullptr && !slot->function.encode(stream, field, &slot->arg)) {
      return pb_fail(stream, "callback error");
    }
    return true;
  }
  if (allocation == pb_type::invalid_allocation) {
    return pb_fail(stream, "invalid field type");
  }
  FieldValues values = values_of(field, storage, companion);
  switch (values.presence) {
  case Presence::absent:
    return true;
  case Presence::missing_required:
    return pb_fail(stream, "missing required field");
  case Presence::too_many:
    return pb_fail(stream, "array max size exceeded");
  default:
    break;
  }
  if (pb_type::repetition(field->type) == pb_type::repeated) {
    return encode_array(stream, field, values.data, values.count);
  }
  return pb_write_field_tag(stream, field) && encode_element(stream, field, values.data);
}

// Walks the linked list whose head pointer is stored in the field. A record with its own encode
// function writes itself; any other record is encoded as an ordinary field, and one whose iterator
// cannot be made is passed over.
bool encode_extensions(pb_output_stream* stream, const void* storage) {
  auto* extension = static_cast<pb_extension_record*>(const_cast<void*>(pointer_at(storage)));
  for (; extension != nullptr; extension = extension->next) {
    if (extension->kind->encode != nullptr) {
      if (!extension->kind->encode(stream, extension)) {
        return pb_fail(stream, "callback error");
      }
      continue;
    }
    pb_field_iterator iter;
    if (pb_extension_field_iterator(&iter, extension) &&
        !encode_field(stream, iter.current, iter.storage, iter.companion)) {
      return false;
    }
  }
  return true;
}

} // namespace

bool pb_encode_message(pb_output_stream* stream, const pb_field_descriptor* table, const void* structure) {
  // When measure_message declines, control falls through to the general path below, which counts
  // the same bytes.
  if (stream->write == nullptr) {
    size_t size;
    if (measure_message(table, structure, &size)) {
      stream->bytes_written += size;
      return true;
    }
  } else if (stream->write == pb_memory_write && stream->bytes_written <= stream->max_size) {
    // Written backwards into the end of the free space, then moved to the cursor if there was room to spare.
    // Whatever does not succeed this way (a callback, an error, too little room) is encoded again from the
    // cursor by the general path, which reports it and leaves what it wrote before the failure.
    auto* cursor = static_cast<uint8_t*>(stream->state);
    // The earlier bytes_written <= max_size test keeps this subtraction from wrapping. With
    // max_size 100 and bytes_written 40, end is cursor + 60.
    uint8_t* end = cursor + (stream->max_size - stream->bytes_written);
    uint8_t* start = end;
    // On success [start, end) holds the message. memmove is used because the written bytes and the
    // cursor's range may overlap.
    if (write_message_backwards(table, structure, cursor, &start)) {
      auto size = static_cast<size_t>(end - start);
      if (start != cursor) {
        std::memmove(cursor, start, size);
      }
      stream->state = cursor + size;
      stream->bytes_written += size;
      return true;
    }
  }
  // Reached whenever a fast path is not taken or declines. A table without fields encodes nothing
  // and succeeds.
  pb_field_iterator iter;
  if (!pb_iter_first_field(&iter, table, const_cast<void*>(structure))) {
    return true;
  }
  do {
    bool ok = pb_type::logical(iter.current->type) == pb_type::extension
                  ? encode_extensions(stream, iter.storage)
                  : encode_field(stream, iter.current, iter.storage, iter.companion);
    if (!ok) {
      return false;
    }
  } while (pb_iter_next_field(&iter));
  return true;
}

// The counting pass fixes the length prefix. A failure there without an error message is reported
// as a callback error.
bool pb_write_submessage(pb_output_stream* stream, const pb_field_descriptor* table, const void* structure) {
  pb_output_stream counter{};
  if (!pb_encode_message(&counter, table, structure)) {
    return pb_fail(stream, counter.error != nullptr ? counter.error : "callback error");
  }
  size_t size = counter.bytes_written;
  if (!write_varint(stream, size)) {
    return false;
  }
  if (stream->write == nullptr) {
    stream->bytes_written += size;
    return true;
  }
  // The first test catches the addition wrapping around. The second refuses before writing any of
  // the body when the parent lacks room.
  if (stream->bytes_written + size < size || stream->bytes_written + size > stream->max_size) {
    return pb_fail(stream, "stream full");
  }
  // The second pass writes through a window exactly as large as the first pass measured.
  pb_output_stream window{};
  // The window writes through the parent's function and state. Its max_size makes any byte beyond
  // the measured size fail as "stream full".
  window.write = stream->write;
  window.state = stream->state;
  window.max_size = size;
  bool ok = pb_encode_message(&window, table, structure);
  // Progress is copied back even on failure, so the parent's state and count match what was
  // actually written.
  stream->bytes_written += window.bytes_written;
  stream->state = window.state;
  // The parent had room for the measured size, so a full window means the second pass wrote more.
  if (!ok && window.error != nullptr && std::strcmp(window.error, "stream full") == 0) {
    window.error = "submsg size changed";
  }
  // Any error the window recorded is passed on to the parent.
  if (window.error != nullptr) {
    pb_fail(stream, window.error);
  }
  // Writing fewer bytes than measured would leave the length prefix wrong, so it is treated the
  // same as writing more.
  if (ok && window.bytes_written != size) {
    return pb_fail(stream, "submsg size changed");
  }
  return ok;
}

bool pb_encode_message_zero_terminated(pb_output_stream* stream, const pb_field_descriptor* table,
                                       const void* structure) {
  // Decoding treats a key of 0 as the end of a message, so this single byte terminates it.
  const uint8_t zero = 0;
  return pb_encode_message(stream, table, structure) && stream_write(stream, &zero, 1);
}

bool pb_encoded_message_size(size_t* size, const pb_field_descriptor* table, const void* structure) {
  pb_output_stream counter{};
  // The size is set even when encoding fails; it then counts only the bytes before the failure.
  bool ok = pb_encode_message(&counter, table, structure);
  *size = counter.bytes_written;
  return ok;
}
