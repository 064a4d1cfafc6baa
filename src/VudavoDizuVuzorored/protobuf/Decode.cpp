/*
 * Decodes protobuf wire data into C structures described by field descriptor tables, and frees and
 * resets those structures. pb_decode_message first sets every field to its default and tries
 * decode_message_fast; if that fails or declines, decode_fields does the work. decode_fields reads
 * each key and finds the field with the iterator, or else offers it to the extension records or
 * skips it. It checks the wire type and hands the value to decode_field. decode_field routes the
 * value to inline, heap-allocated or callback storage, and each of those reaches decode_element
 * for the value itself. Every heap block comes from reallocate, and array growth is sized from the
 * allocator's usable size. After a failed decode the whole message is freed.
 */
#include "VudavoDizuVuzorored/protobuf/Decode.h"

#include "VudavoDizuVuzorored/protobuf/DecodeRules.h"
#include "VudavoDizuVuzorored/protobuf/FieldIterator.h"
#include "VudavoDizuVuzorored/protobuf/StreamPrimitives.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace pb_detail;

namespace {

// Array counts must stay below this value, because reserve_element refuses to grow past it. As an
// extension threshold it means the table has no extension placeholder.
constexpr uint32_t max_count = std::numeric_limits<uint32_t>::max();

// Reads a companion as a uint32 count or oneof selector and returns a reference, so callers can
// assign through it.
uint32_t& count_at(void* companion) { return *static_cast<uint32_t*>(companion); }
// Treats storage as a slot holding a heap pointer and returns a reference, so reallocate can
// replace the pointer in place.
void*& pointer_at(void* storage) { return *static_cast<void**>(storage); }

// A oneof member without its selector, or an allocated array without its count, cannot be decoded.
bool needs_missing_companion(const pb_field_iterator& iter) {
  uint8_t type = iter.current->type;
  // A field with a companion, or with no storage at all, is judged only by whether it has storage.
  if (iter.companion != nullptr || iter.storage == nullptr) {
    return iter.storage == nullptr;
  }
  // With storage but no companion, a non-callback oneof has no selector and an allocated repeated
  // field has no count, so neither can be decoded.
  return (pb_type::repetition(type) == pb_type::oneof && pb_type::allocation(type) != pb_type::callback) ||
         (pb_type::repetition(type) == pb_type::repeated && pb_type::allocation(type) == pb_type::allocated);
}

// The one routine that obtains heap blocks. A failed reallocation leaves the old block in place, so the
// message can still be freed.
bool reallocate(pb_input_stream* stream, void** block, size_t element_size, size_t count) {
  // A zero element size would make the capacity arithmetic in array_capacity meaningless.
  if (element_size == 0) {
    return pb_fail(stream, "invalid size");
  }
  // Multiplication overflow check. For example, with count 2 any element_size above SIZE_MAX/2 is
  // refused.
  if (count != 0 && element_size > std::numeric_limits<size_t>::max() / count) {
    return pb_fail(stream, "size too large");
  }
  size_t size = element_size * count;
  // Asking for at least one byte avoids realloc's implementation-defined handling of size zero, so
  // a null result can only mean failure.
  void* grown = std::realloc(*block, size == 0 ? 1 : size);
  if (grown == nullptr) {
    return pb_fail(stream, "realloc failed");
  }
  *block = grown;
  return true;
}

} // namespace

// Arrays grow geometrically, so the block may hold more than its count; the allocator knows the real size even
// of a block a caller put there.
size_t pb_detail::array_capacity(void* array, size_t element_size) {
  // malloc_usable_size can report more bytes than were requested, and dividing gives whole
  // elements. A null array or zero size gives 0, so the first element always allocates.
  return array == nullptr || element_size == 0 ? 0 : malloc_usable_size(array) / element_size;
}

namespace {

// Makes room for element `count` of an allocated array: grows by at least `estimate` elements and, to stay
// linear over many small occurrences, by up to the count again, but never by more than `limit` elements.
bool reserve_element(pb_input_stream* stream, const pb_field_descriptor* field, void* storage, uint32_t count,
                     uint64_t estimate, uint64_t limit) {
  // A count of max_count could not be incremented, so no further element fits.
  if (count == max_count) {
    return pb_fail(stream, "too many array entries");
  }
  void*& array = pointer_at(storage);
  // The block already has room for this element.
  if (count < array_capacity(array, field->data_size)) {
    return true;
  }
  // Worked example: count 8, estimate 3, limit 100 gives max(1,3,8)=8, so capacity is 16. With
  // limit 2 it is max(1,3,2)=3, so capacity is 11. The first element with estimate 1 gets capacity
  // 1.
  uint64_t growth = std::max<uint64_t>({1, estimate, std::min<uint64_t>(count, limit)});
  uint64_t capacity = uint64_t{count} + growth;
  // If the capacity would not fit a uint32 count, the array grows by exactly one element.
  if (capacity > max_count) {
    capacity = uint64_t{count} + 1;
  }
  // realloc keeps the existing elements. If it fails, the array and count are left unchanged.
  return reallocate(stream, &array, field->data_size, capacity);
}

bool decode_element(pb_input_stream* stream, const pb_field_descriptor* field, void* destination);
void set_defaults_over_zero(const pb_field_descriptor* table, void* structure);
bool decode_fields(pb_input_stream* stream, const pb_field_descriptor* table, void* structure);
void set_field_default(const pb_field_iterator& iter);
void free_field(const pb_field_iterator& iter);
void free_message(const pb_field_descriptor* table, void* structure);

// The stored integer read back must equal the decoded value, or it did not fit.
template <typename T>
bool store_integer(pb_input_stream* stream, void* destination, uint64_t value, bool is_signed) {
  // Truncates to T and writes with memcpy, so destination needs no alignment. Widening back
  // sign-extends signed types. For example, 300 into uint8_t stores 44, and 44≠300 fails; -1 into
  // int8_t reads back as all ones and passes.
  T stored = static_cast<T>(value);
  std::memcpy(destination, &stored, sizeof(T));
  uint64_t back = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(stored)) : static_cast<uint64_t>(stored);
  if (back != value) {
    return pb_fail(stream, "integer too large");
  }
  return true;
}

bool decode_integer(pb_input_stream* stream, const pb_field_descriptor* field, void* destination) {
  uint8_t logical = pb_type::logical(field->type);
  uint64_t value;
  // varint and svarint are signed and uvarint is unsigned, which decides how store_integer widens
  // the value back.
  bool is_signed = logical != pb_type::uvarint;
  if (logical == pb_type::svarint) {
    int64_t decoded;
    if (!pb_read_zigzag64(stream, &decoded)) {
      return false;
    }
    // The zigzag result is reinterpreted bit for bit, so a negative value compares correctly after
    // sign extension in store_integer.
    value = static_cast<uint64_t>(decoded);
  } else {
    if (!read_varint64(stream, &value)) {
      return false;
    }
    // For example, a five-byte 0xFFFFFFFF and a ten-byte all-ones varint both become -1 here,
    // which then fits an int32 store.
    if (logical == pb_type::varint && field->data_size != 8) {
      // An int32 arrives sign-extended to 64 bits; keep the low 32 bits as a signed value.
      value = static_cast<uint64_t>(int64_t{static_cast<int32_t>(static_cast<uint32_t>(value))});
    }
  }
  // The width of the C storage picks the check. Eight bytes hold any decoded value, so that case
  // is copied without a range check.
  switch (field->data_size) {
  case 1:
    return is_signed ? store_integer<int8_t>(stream, destination, value, true)
                     : store_integer<uint8_t>(stream, destination, value, false);
  case 2:
    return is_signed ? store_integer<int16_t>(stream, destination, value, true)
                     : store_integer<uint16_t>(stream, destination, value, false);
  case 4:
    return is_signed ? store_integer<int32_t>(stream, destination, value, true)
                     : store_integer<uint32_t>(stream, destination, value, false);
  case 8:
    std::memcpy(destination, &value, 8);
    return true;
  default:
    return pb_fail(stream, "invalid data_size");
  }
}

bool decode_bytes(pb_input_stream* stream, const pb_field_descriptor* field, void* destination) {
  uint32_t length;
  // The length prefix is read as a 32-bit varint.
  if (!read_varint32(stream, &length)) {
    return false;
  }
  pb_bytes_block* block;
  if (pb_type::allocation(field->type) == pb_type::allocated) {
    // Refuses a length longer than the remaining input before allocating, so a bogus prefix cannot
    // trigger a huge allocation.
    if (length > stream->bytes_left) {
      return pb_fail(stream, "end-of-stream");
    }
    // One block holds a uint32 length header followed by the data. Reallocating the existing
    // pointer replaces whatever an earlier occurrence stored.
    if (!reallocate(stream, &pointer_at(destination), sizeof(uint32_t) + size_t{length}, 1)) {
      return false;
    }
    block = static_cast<pb_bytes_block*>(pointer_at(destination));
  } else {
    // Inline storage counts the header in data_size. For example, data_size 20 holds at most 16
    // bytes.
    if (size_t{length} + sizeof(uint32_t) > field->data_size) {
      return pb_fail(stream, "bytes overflow");
    }
    block = static_cast<pb_bytes_block*>(destination);
  }
  block->length = length;
  // pb_bytes_data points just past the header, where the payload is read.
  return pb_stream_read(stream, pb_bytes_data(block), length);
}

bool decode_string(pb_input_stream* stream, const pb_field_descriptor* field, void* destination) {
  uint32_t length;
  if (!read_varint32(stream, &length)) {
    return false;
  }
  if (length == max_count) {
    return pb_fail(stream, "size too large");
  }
  char* text;
  if (pb_type::allocation(field->type) == pb_type::allocated) {
    if (length > stream->bytes_left) {
      return pb_fail(stream, "end-of-stream");
    }
    // One extra byte for the terminating zero.
    if (!reallocate(stream, &pointer_at(destination), size_t{length} + 1, 1)) {
      return false;
    }
    text = static_cast<char*>(pointer_at(destination));
  } else {
    // For example, an inline buffer with data_size 8 holds at most 7 characters plus the
    // terminator.
    if (size_t{length} + 1 > field->data_size) {
      return pb_fail(stream, "string overflow");
    }
    text = static_cast<char*>(destination);
  }
  bool ok = pb_stream_read(stream, reinterpret_cast<uint8_t*>(text), length);
  // On a failed read the buffer becomes an empty string, so it is terminated in either case.
  text[ok ? length : 0] = '\0';
  return ok;
}

bool decode_submessage(pb_input_stream* stream, const pb_field_descriptor* field, void* destination) {
  pb_input_stream sub;
  // The value is the length-prefixed span of the parent stream, and the nested fields are decoded
  // within that span only.
  if (!open_substream(stream, &sub)) {
    return false;
  }
  const pb_field_descriptor* table = pb_sub_table(field);
  bool ok;
  if (table == nullptr) {
    ok = pb_fail(&sub, "invalid field descriptor");
  } else {
    // A single submessage got its defaults with its parent; each element of an array gets its own (an
    // allocated element got them when it was made).
    if (pb_type::repetition(field->type) == pb_type::repeated &&
        pb_type::allocation(field->type) == pb_type::inline_storage) {
      pb_set_message_defaults(table, destination);
    }
    ok = decode_fields(&sub, table, destination);
  }
  // The substream is closed even after a decoding failure. Either failure makes the result false.
  return close_substream(stream, &sub) && ok;
}

bool decode_fixed_length_bytes(pb_input_stream* stream, const pb_field_descriptor* field, void* destination) {
  uint32_t length;
  if (!read_varint32(stream, &length)) {
    return false;
  }
  // An empty value clears the whole fixed buffer.
  if (length == 0) {
    std::memset(destination, 0, field->data_size);
    return true;
  }
  // Any other length must equal the buffer size exactly. For example, data_size 16 accepts only 0
  // or 16.
  if (length != field->data_size) {
    return pb_fail(stream, "incorrect fixed length bytes size");
  }
  return pb_stream_read(stream, static_cast<uint8_t*>(destination), length);
}

bool decode_element(pb_input_stream* stream, const pb_field_descriptor* field, void* destination) {
  switch (pb_type::logical(field->type)) {
  case pb_type::boolean: {
    uint32_t value;
    // Read as a 32-bit varint; any nonzero value counts as true.
    if (!read_varint32(stream, &value)) {
      return false;
    }
    *static_cast<bool*>(destination) = value != 0;
    return true;
  }
  case pb_type::varint:
  case pb_type::uvarint:
  case pb_type::svarint:
    return decode_integer(stream, field, destination);
  case pb_type::fixed32:
    // Fixed-width values are read raw straight into the destination.
    return pb_read_fixed32(stream, destination);
  case pb_type::fixed64:
    return pb_read_fixed64(stream, destination);
  case pb_type::bytes:
    return decode_bytes(stream, field, destination);
  case pb_type::string:
    return decode_string(stream, field, destination);
  case pb_type::submessage:
    return decode_submessage(stream, field, destination);
  case pb_type::fixed_length_bytes:
    return decode_fixed_length_bytes(stream, field, destination);
  default:
    return pb_fail(stream, "invalid field type");
  }
}

// The wire type a field's values arrive in; packable arrays also arrive packed (wire type 2).
uint8_t natural_wire_type(uint8_t type) {
  // Boolean and every varint type fall to the default and arrive as varints.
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

bool wire_type_fits(uint8_t type, uint8_t wire_type) {
  if (pb_type::allocation(type) == pb_type::callback) {
    return true; // the callback reads whatever arrives
  }
  if (wire_type == natural_wire_type(type)) {
    return true;
  }
  // Length-delimited data is also accepted for a repeated packable field, whose values then come
  // packed.
  return wire_type == pb_wire_length_delimited && pb_type::repetition(type) == pb_type::repeated &&
         pb_type::packable(type);
}

// count points at the field's element count: its companion, or the local count decode_fields keeps
// for a fixed-count array.
bool decode_inline(pb_input_stream* stream, uint8_t wire_type, const pb_field_iterator& iter, uint32_t* count) {
  const pb_field_descriptor* field = iter.current;
  switch (pb_type::repetition(field->type)) {
  case pb_type::required:
    return decode_element(stream, field, iter.storage);
  case pb_type::optional:
    // An optional field's companion is its has-flag.
    if (iter.companion != nullptr) {
      *static_cast<bool*>(iter.companion) = true;
    }
    return decode_element(stream, field, iter.storage);
  case pb_type::oneof: {
    uint32_t& selector = count_at(iter.companion);
    // Oneof members share storage. Switching to a submessage member clears the other member's
    // bytes and applies defaults. A repeat of the same member keeps its contents, so occurrences
    // merge.
    if (pb_type::logical(field->type) == pb_type::submessage && selector != field->field_number) {
      std::memset(iter.storage, 0, field->data_size);
      if (pb_sub_table(field) != nullptr) {
        set_defaults_over_zero(pb_sub_table(field), iter.storage);
      }
    }
    selector = field->field_number;
    return decode_element(stream, field, iter.storage);
  }
  default: { // repeated
    auto* elements = static_cast<uint8_t*>(iter.storage);
    // Packed values are read one after another from a substream until it is empty or the array is
    // full.
    if (wire_type == pb_wire_length_delimited && pb_type::packable(field->type)) {
      pb_input_stream sub;
      if (!open_substream(stream, &sub)) {
        return false;
      }
      bool ok = true;
      while (sub.bytes_left > 0 && *count < field->array_size) {
        if (!decode_element(&sub, field, elements + size_t{*count} * field->data_size)) {
          ok = false;
          break;
        }
        ++*count;
      }
      // For example, array_size 4 and five packed values stores four elements, then fails.
      if (ok && sub.bytes_left > 0) {
        ok = pb_fail(&sub, "array overflow");
      }
      return close_substream(stream, &sub) && ok;
    }
    // An unpacked occurrence adds exactly one element per key.
    if (*count >= field->array_size) {
      return pb_fail(stream, "array overflow");
    }
    // Counted before decoding, so that a failure still frees what the element holds.
    void* element = elements + size_t{*count} * field->data_size;
    ++*count;
    return decode_element(stream, field, element);
  }
  }
}

// How many values of a field a memory stream still holds at this level, counting the one whose key was just
// read: the keys ahead are read and their values skipped by length, without moving the stream. The count sizes
// an array once instead of growing it again and again; it stops early at anything malformed, which the decoding
// then reports.
uint64_t occurrences_ahead(const pb_input_stream* stream, uint32_t field_number, uint8_t wire_type) {
  // Works on a copy with its error cleared, so reading ahead never moves or marks the caller's
  // stream.
  pb_input_stream scan = *stream;
  scan.error = nullptr;
  uint64_t found = 1;
  uint8_t current_wire_type = wire_type;
  // The first pass skips the value of the key just read. Each later pass skips the value of the
  // key found ahead.
  while (skip_field(&scan, current_wire_type) && scan.bytes_left > 0) {
    uint32_t number;
    bool end;
    if (!read_key(&scan, &current_wire_type, &number, &end) || end) {
      break;
    }
    // Only keys with the same number and wire type count. For example, current key 5 followed by
    // keys 7, 5, 5 gives 3.
    found += number == field_number && current_wire_type == wire_type ? 1 : 0;
  }
  return found;
}

} // namespace

bool pb_detail::reserve_unpacked_element(pb_input_stream* stream, uint8_t wire_type,
                                         const pb_field_descriptor* field, void* storage, uint32_t count) {
  // Returns early while the array has room, so the read-ahead scan runs only when the array must
  // grow.
  if (count != max_count && count < array_capacity(pointer_at(storage), field->data_size)) {
    return true;
  }
  // Only a memory stream can be copied and read ahead. Any other stream estimates one element at a
  // time.
  uint64_t estimate =
      stream->read == pb_memory_read ? occurrences_ahead(stream, field->field_number, wire_type) : 1;
  // Each further element takes a key and a value of at least one byte each.
  return reserve_element(stream, field, storage, count, estimate, stream->bytes_left / 2);
}

namespace {

// Fewest wire bytes one packed value can take: 4 for fixed32, 8 for fixed64, and 1 for a varint.
uint64_t smallest_packed_size(uint8_t type) {
  switch (pb_type::logical(type)) {
  case pb_type::fixed32:
    return 4;
  case pb_type::fixed64:
    return 8;
  default:
    return 1;
  }
}

// The defaults of a structure that is all zero already: only declared default values and the defaults inside
// submessages are left to set.
void set_defaults_over_zero(const pb_field_descriptor* table, void* structure) {
  // Each data_offset is relative to the end of the previous field's storage. Fields that share
  // storage, such as oneof members, reuse the previous offset. For example, a field at 0 with
  // storage 8 followed by data_offset 4 lands at 12.
  size_t offset = 0;
  size_t previous_storage = 0;
  for (const pb_field_descriptor* field = table; field->field_number != 0; ++field) {
    if (field->data_offset != pb_shares_previous_storage) {
      offset += previous_storage + field->data_offset;
    }
    previous_storage = pb_storage_size(*field);
    uint8_t logical = pb_type::logical(field->type);
    uint8_t repetition = pb_type::repetition(field->type);
    // Allocated, callback and extension fields and scalars without a declared default are skipped,
    // since zero is already their default.
    if (pb_type::allocation(field->type) != pb_type::inline_storage || logical == pb_type::extension ||
        (logical != pb_type::submessage && field->pointer == nullptr)) {
      continue;
    }
    bool fixed_count = repetition == pb_type::repeated && field->size_offset == 0;
    // Counted arrays start empty and no oneof member is selected, so neither has a value to set.
    if (repetition == pb_type::oneof || (repetition == pb_type::repeated && !fixed_count)) {
      continue;
    }
    // A fixed-count array has every element set; any other field sets one value.
    uint32_t values = fixed_count ? field->array_size : 1;
    for (uint32_t i = 0; i < values; ++i) {
      void* value = static_cast<uint8_t*>(structure) + offset + size_t{i} * field->data_size;
      if (logical != pb_type::submessage) {
        std::memcpy(value, field->pointer, field->data_size);
      } else if (pb_sub_table(field) != nullptr) {
        set_defaults_over_zero(pb_sub_table(field), value);
      }
    }
  }
}

// Memory from realloc is uninitialised, so a new allocated element is zeroed and given its
// submessage defaults before decoding.
void initialise_element(const pb_field_descriptor* field, void* element) {
  std::memset(element, 0, field->data_size);
  if (pb_type::logical(field->type) == pb_type::submessage && pb_sub_table(field) != nullptr) {
    set_defaults_over_zero(pb_sub_table(field), element);
  }
}

bool decode_allocated(pb_input_stream* stream, uint8_t wire_type, const pb_field_iterator& iter) {
  const pb_field_descriptor* field = iter.current;
  uint8_t logical = pb_type::logical(field->type);
  uint8_t repetition = pb_type::repetition(field->type);
  void*& slot = pointer_at(iter.storage);

  if (repetition != pb_type::repeated) {
    // A single allocated submessage is replaced, not merged: its contents and block are freed
    // first.
    if (logical == pb_type::submessage && slot != nullptr) {
      pb_free_message(pb_sub_table(field), slot);
      std::free(slot);
      slot = nullptr;
    }
    if (repetition == pb_type::oneof) {
      count_at(iter.companion) = field->field_number;
    } else if (repetition == pb_type::optional && iter.companion != nullptr) {
      *static_cast<bool*>(iter.companion) = true;
    }
    // Strings and bytes size their own block from the length prefix inside decode_string and
    // decode_bytes.
    if (logical == pb_type::string || logical == pb_type::bytes) {
      return decode_element(stream, field, iter.storage);
    }
    // Other types get a one-element block. A scalar's existing block is reused through realloc.
    if (!reallocate(stream, &slot, field->data_size, 1)) {
      return false;
    }
    initialise_element(field, slot);
    return decode_element(stream, field, slot);
  }

  uint32_t& count = count_at(iter.companion);
  // A zero data_size would divide by zero in the estimate below.
  if (field->data_size == 0) {
    return pb_fail(stream, "invalid size");
  }
  if (wire_type == pb_wire_length_delimited && pb_type::packable(field->type)) {
    pb_input_stream sub;
    if (!open_substream(stream, &sub)) {
      return false;
    }
    bool ok = true;
    while (sub.bytes_left > 0) {
      // Packed elements take at least one byte each (fixed ones four or eight), here and in the rest of the
      // message, so the bytes left bound the elements still to come.
      uint64_t estimate = (sub.bytes_left - 1) / field->data_size + 1;
      // For example, 10 bytes in the substream plus 20 after it, for fixed32, limits growth to 7
      // elements.
      uint64_t limit = (sub.bytes_left + stream->bytes_left) / smallest_packed_size(field->type);
      if (!reserve_element(&sub, field, iter.storage, count, estimate, limit)) {
        ok = false;
        break;
      }
      // slot is a reference to the stored pointer, so it sees the block where reserve_element may
      // have moved it.
      void* element = static_cast<uint8_t*>(slot) + size_t{count} * field->data_size;
      initialise_element(field, element);
      if (!decode_element(&sub, field, element)) {
        ok = false;
        break;
      }
      ++count;
    }
    return close_substream(stream, &sub) && ok;
  }

  if (!reserve_unpacked_element(stream, wire_type, field, iter.storage, count)) {
    return false;
  }
  // Same layout as the packed path, but here the count goes up before decoding.
  void* element = static_cast<uint8_t*>(slot) + size_t{count} * field->data_size;
  initialise_element(field, element);
  ++count;
  return decode_element(stream, field, element);
}

bool decode_callback(pb_input_stream* stream, uint8_t wire_type, const pb_field_iterator& iter) {
  auto* slot = static_cast<pb_callback_slot*>(iter.storage);
  // With no slot or no decode function, the value is discarded.
  if (slot == nullptr || slot->function.decode == nullptr) {
    return skip_field(stream, wire_type);
  }
  const pb_field_descriptor* field = iter.current;
  if (wire_type == pb_wire_length_delimited) {
    pb_input_stream sub;
    if (!open_substream(stream, &sub)) {
      return false;
    }
    bool ok = true;
    // The callback is called until the substream is used up, so a packed array reaches it one
    // value per call.
    do {
      uint64_t before = sub.bytes_left;
      // A callback that succeeds without reading would be called for ever.
      if (!slot->function.decode(&sub, field, &slot->arg) || (sub.bytes_left > 0 && sub.bytes_left == before)) {
        ok = pb_fail(&sub, "callback failed");
        break;
      }
    } while (sub.bytes_left > 0);
    return close_substream(stream, &sub) && ok;
  }

  // A scalar value is handed to the callback on a stream of its own raw bytes.
  uint8_t scratch[10];
  size_t length = 0;
  switch (wire_type) {
  case pb_wire_varint:
    do {
      // An eleventh byte means the varint is malformed.
      if (length == sizeof(scratch)) {
        return pb_fail(stream, "varint overflow");
      }
      if (!read_byte(stream, &scratch[length])) {
        return false;
      }
    } while (scratch[length++] & 0x80);
    break;
  case pb_wire_fixed64:
    length = 8;
    if (!pb_stream_read(stream, scratch, length)) {
      return false;
    }
    break;
  case pb_wire_fixed32:
    length = 4;
    if (!pb_stream_read(stream, scratch, length)) {
      return false;
    }
    break;
  default:
    return pb_fail(stream, "invalid wire_type");
  }
  pb_input_stream value = pb_input_stream_for_buffer(scratch, length);
  // Carrying the depth over keeps the nesting limit in force inside the callback.
  value.depth = stream->depth;
  if (!slot->function.decode(&value, field, &slot->arg)) {
    // The callback's own error message is carried over to the main stream when it set one.
    return pb_fail(stream, value.error != nullptr ? value.error : "callback failed");
  }
  return true;
}

} // namespace

bool pb_detail::decode_field(pb_input_stream* stream, uint8_t wire_type, const pb_field_iterator& iter,
                             uint32_t* count) {
  const pb_field_descriptor* field = iter.current;
  if (needs_missing_companion(iter)) {
    return pb_fail(stream, "invalid field descriptor");
  }
  if (pb_type::repetition(field->type) == pb_type::oneof && iter.companion != nullptr) {
    uint32_t selected = count_at(iter.companion);
    if (selected != 0 && selected != field->field_number) {
      // Switching members: the one selected so far gives up what it holds.
      pb_field_iterator previous = iter;
      // The previously selected member is found by its tag. Failing to find it means the selector
      // holds no member of this oneof.
      if (!pb_iter_find_tag(&previous, selected)) {
        return pb_fail(stream, "invalid union tag");
      }
      free_field(previous);
      // Members share the pointer slot, so the slot is cleared after freeing. Otherwise
      // decode_allocated would reallocate a freed block.
      if (pb_type::allocation(field->type) == pb_type::allocated) {
        pointer_at(iter.storage) = nullptr;
      }
    }
  }
  // The allocation kind in the type decides where the value goes.
  switch (pb_type::allocation(field->type)) {
  case pb_type::inline_storage:
    return decode_inline(stream, wire_type, iter, count);
  case pb_type::allocated:
    return decode_allocated(stream, wire_type, iter);
  case pb_type::callback:
    return decode_callback(stream, wire_type, iter);
  default:
    return pb_fail(stream, "invalid field type");
  }
}

namespace {

// Offers a field no table entry claims to the extension records, in order, until one of them consumes it.
bool decode_extension(pb_input_stream* stream, uint8_t wire_type, uint32_t field_number,
                      const pb_field_iterator& placeholder, bool* consumed) {
  // The placeholder's storage holds the head of a linked list of extension records.
  auto* extension = *static_cast<pb_extension_record**>(placeholder.storage);
  uint64_t before = stream->bytes_left;
  // The loop stops as soon as any record has read bytes from the stream.
  for (; extension != nullptr && stream->bytes_left == before; extension = extension->next) {
    const pb_extension_kind* kind = extension->kind;
    // A record with its own decode function gets the field first. It may read it or leave it for
    // the records after.
    if (kind->decode != nullptr) {
      if (!kind->decode(stream, extension, field_number, wire_type)) {
        return false;
      }
      continue;
    }
    pb_field_iterator iter;
    if (!pb_extension_field_iterator(&iter, extension) || iter.current->field_number != field_number) {
      continue;
    }
    // found marks that this extension was present in the input.
    extension->found = true;
    *consumed = true;
    // The field is claimed but its value has the wrong wire type, so the value is skipped.
    if (!wire_type_fits(iter.current->type, wire_type)) {
      return skip_field(stream, wire_type);
    }
    uint32_t fixed_count = 0;
    // An extension without a companion counts into a local that is discarded afterwards.
    auto* count = iter.companion != nullptr ? static_cast<uint32_t*>(iter.companion) : &fixed_count;
    return decode_field(stream, wire_type, iter, count);
  }
  *consumed = stream->bytes_left != before;
  return true;
}

bool decode_fields(pb_input_stream* stream, const pb_field_descriptor* table, void* structure) {
  pb_field_iterator iter;
  bool has_fields = pb_iter_first_field(&iter, table, structure);
  // One bit per required field. Only required indices below 64 are recorded.
  uint64_t seen_required = 0;
  // Starting at 0 means the first unknown field triggers the placeholder search. After that, only
  // unknown numbers at or above the placeholder's number, or none when the search finds no
  // placeholder, search and reach the extensions again.
  uint32_t extension_threshold = 0;
  pb_field_iterator placeholder{};
  // A fixed-count array has no companion, so it is counted here while its occurrences arrive.
  const pb_field_descriptor* fixed_array = nullptr;
  uint32_t fixed_count = 0;

  while (stream->bytes_left > 0) {
    uint8_t wire_type;
    uint32_t field_number;
    bool end;
    if (!read_key(stream, &wire_type, &field_number, &end)) {
      return false;
    }
    if (end) {
      break;
    }
    // An empty table or an unmatched number is an unknown field.
    if (!has_fields || !pb_iter_find_tag(&iter, field_number)) {
      if (field_number >= extension_threshold) {
        placeholder = iter;
        extension_threshold = has_fields && pb_iter_find_extension_placeholder(&placeholder)
                                  ? placeholder.current->field_number
                                  : max_count;
        if (field_number >= extension_threshold) {
          bool consumed = false;
          if (!decode_extension(stream, wire_type, field_number, placeholder, &consumed)) {
            return false;
          }
          if (consumed) {
            continue;
          }
        }
      }
      // Unknown fields that no extension consumed are discarded.
      if (!skip_field(stream, wire_type)) {
        return false;
      }
      continue;
    }

    const pb_field_descriptor* field = iter.current;
    if (!wire_type_fits(field->type, wire_type)) {
      // A value of another wire type cannot be this field's: pass over it as over an unknown field.
      if (!skip_field(stream, wire_type)) {
        return false;
      }
      continue;
    }
    uint32_t* count = iter.companion != nullptr ? static_cast<uint32_t*>(iter.companion) : nullptr;
    // A repeated field with no count in the structure is a fixed-count array.
    if (pb_type::repetition(field->type) == pb_type::repeated && field->size_offset == 0) {
      if (fixed_array != field) {
        // A fixed-count array must be filled exactly before another one starts. For example, with
        // array_size 3, two values followed by a different fixed array fails.
        if (fixed_array != nullptr && fixed_count != fixed_array->array_size) {
          return pb_fail(stream, "wrong size for fixed count field");
        }
        fixed_array = field;
        fixed_count = 0;
      }
      count = &fixed_count;
    }
    // The field is marked as seen before its value is decoded.
    if (pb_type::counts_as_required(field->type) && iter.required_index < 64) {
      seen_required |= uint64_t{1} << iter.required_index;
    }
    if (!decode_field(stream, wire_type, iter, count)) {
      return false;
    }
  }

  // The last fixed-count array is checked once the input ends. An array that never appeared is not
  // checked.
  if (fixed_array != nullptr && fixed_count != fixed_array->array_size) {
    return pb_fail(stream, "wrong size for fixed count field");
  }
  unsigned required = 0;
  for (const pb_field_descriptor* field = table; field->field_number != 0; ++field) {
    required += pb_type::counts_as_required(field->type) ? 1 : 0;
  }
  if (required > 0) {
    // The seen bits must cover the lowest `required` bits. For example, 3 required fields need
    // 0b111.
    uint64_t all = required >= 64 ? ~uint64_t{0} : (uint64_t{1} << required) - 1;
    if ((seen_required & all) != all) {
      return pb_fail(stream, "missing required field");
    }
  }
  return true;
}

void set_value_default(const pb_field_descriptor* field, void* destination) {
  // Defaults come from the submessage's own table, then a declared default, and otherwise zero.
  if (pb_type::logical(field->type) == pb_type::submessage) {
    if (pb_sub_table(field) != nullptr) {
      pb_set_message_defaults(pb_sub_table(field), destination);
    }
  } else if (field->pointer != nullptr) {
    std::memcpy(destination, field->pointer, field->data_size);
  } else {
    std::memset(destination, 0, field->data_size);
  }
}

void set_extension_defaults(const pb_field_iterator& placeholder) {
  for (auto* extension = *static_cast<pb_extension_record**>(placeholder.storage); extension != nullptr;
       extension = extension->next) {
    // found is reset so each decode records presence anew.
    extension->found = false;
    pb_field_iterator iter;
    // Only records with neither a custom decode nor a custom encode function are described by a
    // field iterator.
    if (extension->kind->decode == nullptr && extension->kind->encode == nullptr &&
        pb_extension_field_iterator(&iter, extension)) {
      set_field_default(iter);
    }
  }
}

void set_field_default(const pb_field_iterator& iter) {
  const pb_field_descriptor* field = iter.current;
  uint8_t repetition = pb_type::repetition(field->type);
  switch (pb_type::allocation(field->type)) {
  case pb_type::inline_storage:
    if (pb_type::logical(field->type) == pb_type::extension) {
      set_extension_defaults(iter);
    } else if (repetition == pb_type::optional) {
      if (iter.companion != nullptr) {
        *static_cast<bool*>(iter.companion) = false;
      }
      set_value_default(field, iter.storage);
    } else if (repetition == pb_type::required) {
      set_value_default(field, iter.storage);
    } else if (iter.companion != nullptr) {
      count_at(iter.companion) = 0;
    } else if (repetition == pb_type::repeated) {
      // A fixed-count array is whole at all times: every element holds a value.
      for (uint32_t i = 0; i < field->array_size; ++i) {
        set_value_default(field, static_cast<uint8_t*>(iter.storage) + size_t{i} * field->data_size);
      }
    }
    break;
  case pb_type::allocated:
    // The pointer is cleared without being freed, so any block it held must be freed before
    // defaults are set again.
    pointer_at(iter.storage) = nullptr;
    if (iter.companion != nullptr) {
      if (repetition == pb_type::optional) {
        *static_cast<bool*>(iter.companion) = false;
      } else {
        count_at(iter.companion) = 0;
      }
    }
    break;
  default:
    break; // callback slots stay as the caller set them
  }
}

// Frees what each of `count` submessage values holds.
void free_submessages(const pb_field_descriptor* field, void* values, size_t count) {
  // The submessage table is looked up once for all `count` values.
  const pb_field_descriptor* table = pb_sub_table(field);
  for (size_t i = 0; i < count; ++i) {
    free_message(table, static_cast<uint8_t*>(values) + i * field->data_size);
  }
}

void free_field(const pb_field_iterator& iter) {
  // The traversal is in free_field_with; this file supplies how submessage values are freed.
  free_field_with(iter, free_submessages);
}

} // namespace

void pb_detail::free_extensions(const pb_field_iterator& placeholder) {
  for (auto* extension = *static_cast<pb_extension_record**>(placeholder.storage); extension != nullptr;
       extension = extension->next) {
    pb_field_iterator iter;
    // Uses the same filter as set_extension_defaults.
    if (extension->kind->decode == nullptr && extension->kind->encode == nullptr &&
        pb_extension_field_iterator(&iter, extension)) {
      free_field(iter);
    }
  }
}

namespace {

void free_message(const pb_field_descriptor* table, void* structure) {
  pb_field_iterator iter;
  // A null table, or one with no fields, has nothing to free.
  if (table == nullptr || !pb_iter_first_field(&iter, table, structure)) {
    return;
  }
  do {
    // Inline scalars, strings and bytes hold no heap blocks.
    uint8_t type = iter.current->type;
    // Inline submessages and extensions are visited because they may contain allocated fields.
    if (pb_type::allocation(type) != pb_type::inline_storage || pb_type::logical(type) == pb_type::submessage ||
        pb_type::logical(type) == pb_type::extension) {
      free_field(iter);
    }
  } while (pb_iter_next_field(&iter));
}

} // namespace

// Allocated pointers are only cleared here, so pb_decode_message frees before it sets defaults
// again.
void pb_set_message_defaults(const pb_field_descriptor* table, void* structure) {
  pb_field_iterator iter;
  if (!pb_iter_first_field(&iter, table, structure)) {
    return;
  }
  do {
    set_field_default(iter);
  } while (pb_iter_next_field(&iter));
}

bool pb_decode_message_fields(pb_input_stream* stream, const pb_field_descriptor* table, void* structure) {
  return decode_fields(stream, table, structure);
}

bool pb_decode_message(pb_input_stream* stream, const pb_field_descriptor* table, void* structure) {
  pb_set_message_defaults(table, structure);
  // The fast decoder fully decodes, fails, or declines without touching the structure.
  switch (decode_message_fast(stream, table, structure)) {
  case FastDecode::decoded:
    return true;
  case FastDecode::failed:
    // Decoded again from the start by the general decoder, which reports what went wrong.
    pb_free_message(table, structure);
    pb_set_message_defaults(table, structure);
    break;
  case FastDecode::declined:
    break;
  }
  if (!decode_fields(stream, table, structure)) {
    // A failed decode frees everything, so the caller has no partial allocations to release.
    pb_free_message(table, structure);
    return false;
  }
  return true;
}

bool pb_decode_message_zero_terminated(pb_input_stream* stream, const pb_field_descriptor* table,
                                       void* structure) {
  // Behaves exactly like pb_decode_message; the end-of-message marker is handled through
  // read_key's end flag.
  return pb_decode_message(stream, table, structure);
}

// Neither sets defaults nor frees on failure, so the decoded fields merge into what the structure
// already holds.
bool pb_decode_length_prefixed_fields(pb_input_stream* stream, const pb_field_descriptor* table, void* structure) {
  pb_input_stream sub;
  if (!open_substream(stream, &sub)) {
    return false;
  }
  bool ok = decode_fields(&sub, table, structure);
  return close_substream(stream, &sub) && ok;
}

bool pb_decode_length_prefixed(pb_input_stream* stream, const pb_field_descriptor* table, void* structure) {
  pb_input_stream sub;
  if (!open_substream(stream, &sub)) {
    return false;
  }
  // Unlike the fields-only variant, this sets defaults first and frees the message on failure.
  bool ok = pb_decode_message(&sub, table, structure);
  return close_substream(stream, &sub) && ok;
}

void pb_free_message(const pb_field_descriptor* table, void* structure) {
  // A null structure or table does nothing. If the fast freer handles the message, the general
  // walk is skipped.
  if (structure == nullptr || table == nullptr || free_message_fast(table, structure)) {
    return;
  }
  free_message(table, structure);
}
