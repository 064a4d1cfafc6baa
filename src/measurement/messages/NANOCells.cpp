/*
 * Implements the cell store that message infos use and the callbacks the wire coder calls for
 * strings, bytes and repeated fields. Setters allocate a zeroed cell or byte header on first use
 * and overwrite it afterwards; readers copy the value back out with memcpy. Repeated decoding runs
 * twice over the same input: while the array header has no element array it only counts, and once
 * one is attached each element is stored at the cursor. Encoding writes one tagged entry per
 * element, and NANOEncodeMessageToBuffer encodes twice, once to size and once to fill.
 */
#include "measurement/messages/NANOCells.h"

#include "VudavoDizuVuzorored/protobuf/Encode.h"
#include "measurement/messages/NANODiagnostics.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Answers false for a missing slot address or a failed allocation, leaving *slot as it was. Every
// integer kind is widened to uint64_t without sign extension: a uint32 of 4294967295 stores
// 0x00000000FFFFFFFF.
template <typename T>
bool setCell(void** slot, T value, const char* what) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set %s. Destination pointer is NULL\n", what);
    return false;
  }
  if (*slot == nullptr) {
    // Integer cells are 8 bytes whatever the value's width, and written whole.
    *slot = std::calloc(1, sizeof(T) < 8 && !std::is_same_v<T, float> ? 8 : sizeof(T));
    if (*slot == nullptr) {
      return false;
    }
  }
  // Floating values are copied bit for bit with no conversion, 4 bytes for a float and 8 for a
  // double.
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(*slot, &value, sizeof(value));
  } else if constexpr (std::is_same_v<T, double>) {
    std::memcpy(*slot, &value, sizeof(value));
  } else {
    uint64_t wide = static_cast<uint64_t>(value);
    std::memcpy(*slot, &wide, sizeof(wide));
  }
  return true;
}

// A terminated copy: an empty value still has a block, so a set empty string never reads as unset.
uint8_t* copyBytes(const uint8_t* bytes, size_t length) {
  auto* copy = static_cast<uint8_t*>(std::calloc(length + 1, 1));
  if (copy != nullptr && length > 0) {
    std::memcpy(copy, bytes, length);
  }
  return copy;
}

// The length check runs before any allocation, so an over-long value leaves the slot untouched.
// The old bytes are freed before the copy, so the source must not be the header's own block. If
// the copy fails, the header stays with null bytes and length 0, and the call answers false.
bool setByteCell(void** slot, const uint8_t* bytes, size_t length) {
  if (slot == nullptr) {
    NANOPrint("<ERROR> Unable to set string. Destination array is NULL\n");
    return false;
  }
  if (length > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  if (*slot == nullptr) {
    *slot = std::calloc(1, sizeof(NANOByteHeader));
    if (*slot == nullptr) {
      return false;
    }
  }
  auto* header = static_cast<NANOByteHeader*>(*slot);
  std::free(header->bytes);
  header->bytes = copyBytes(bytes, length);
  header->length = header->bytes != nullptr ? static_cast<uint32_t>(length) : 0;
  return header->bytes != nullptr;
}

// One string or bytes value into the slot. A slot that already holds bytes keeps them: of several
// occurrences of a singular string field the first wins (which differs from the scalars, where the last
// wins; the stored data was always read this way).
bool decodeByteValue(pb_input_stream* stream, void** slot) {
  if (slot == nullptr) {
    return false;
  }
  if (*slot != nullptr) {
    auto* present = static_cast<NANOByteHeader*>(*slot);
    if (present->bytes != nullptr) {
      // A later occurrence is skipped by consuming the rest of its substream, so the stream stays
      // aligned for the next field.
      return pb_stream_read(stream, nullptr, stream->bytes_left);
    }
    NANOPrint("<ERROR> String decoder failed: string data is NULL\n");
    return false;
  }
  auto* header = static_cast<NANOByteHeader*>(std::calloc(1, sizeof(NANOByteHeader)));
  if (header == nullptr) {
    return false;
  }
  *slot = header;
  // The value is the whole remaining substream, so its length comes from bytes_left.
  uint64_t length = stream->bytes_left;
  // 1048576 bytes are accepted and 1048577 are rejected. The header has already been stored in
  // *slot by this point.
  if (length > NANOMaxDecodedBytes) {
    NANOPrint("Unable to process proto stream. Buffer is too big. %zu > %d\n", static_cast<size_t>(length),
              static_cast<int>(NANOMaxDecodedBytes));
    return false;
  }
  // One extra zeroed byte terminates the data, as copyBytes does for set values.
  header->bytes = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length) + 1, 1));
  if (header->bytes == nullptr) {
    return false;
  }
  header->length = static_cast<uint32_t>(length);
  if (!pb_stream_read(stream, header->bytes, static_cast<size_t>(length))) {
    // On a short read the bytes are freed and the header is zeroed, but the header itself stays in
    // *slot.
    NANOCellFreeString(header);
    return false;
  }
  return true;
}

NANOArrayHeader* headerOf(void** arg) {
  return arg != nullptr ? static_cast<NANOArrayHeader*>(*arg) : nullptr;
}

// Counting pass: answers true after counting; storing pass: answers the slot at the fill cursor.
enum class Pass { counted, store, failed };
Pass nextElement(NANOArrayHeader* header, void*** slot) {
  if (header == nullptr) {
    return Pass::failed;
  }
  if (header->items == nullptr) {
    // Refusing at the uint32_t maximum keeps the count from wrapping to 0.
    if (header->count == std::numeric_limits<uint32_t>::max()) {
      return Pass::failed;
    }
    ++header->count;
    return Pass::counted;
  }
  if (header->cursor >= header->count) {
    return Pass::failed; // more elements than the counting pass saw
  }
  *slot = &header->items[header->cursor];
  return Pass::store;
}

bool decodeRepeatedBytes(pb_input_stream* stream, void** arg) {
  NANOArrayHeader* header = headerOf(arg);
  void** slot = nullptr;
  switch (nextElement(header, &slot)) {
  case Pass::counted:
    // The value is discarded, but it must still be consumed so the stream reaches the next
    // element.
    return pb_stream_read(stream, nullptr, stream->bytes_left);
  case Pass::failed:
    return false;
  case Pass::store:
    break;
  }
  if (!decodeByteValue(stream, slot)) {
    return false;
  }
  // The cursor advances only after a successful store, so a failed element leaves it on the same
  // slot.
  ++header->cursor;
  return true;
}

bool encodeByteValue(pb_output_stream* stream, const pb_field_descriptor* field, const void* value) {
  const auto* header = static_cast<const NANOByteHeader*>(value);
  if (header == nullptr || header->bytes == nullptr) {
    return false;
  }
  // Only length bytes follow the length prefix, so the stored terminator is never written.
  return pb_write_field_tag(stream, field) && pb_write_length_delimited(stream, header->bytes, header->length);
}

bool encodeRepeated(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg,
                    bool (*element)(pb_output_stream*, const pb_field_descriptor*, const void*)) {
  const auto* header = arg != nullptr ? static_cast<const NANOArrayHeader*>(*arg) : nullptr;
  if (header == nullptr) {
    return false;
  }
  // An empty array writes nothing and succeeds even without an element array.
  if (header->count == 0) {
    return true;
  }
  if (header->items == nullptr) {
    return false;
  }
  // Each element gets its own tag, so three varints are written as three tag-value pairs rather
  // than as one packed run.
  for (uint32_t i = 0; i < header->count; ++i) {
    if (!element(stream, field, header->items[i])) {
      return false;
    }
  }
  return true;
}

bool encodeVarintValue(pb_output_stream* stream, const pb_field_descriptor* field, const void* cell) {
  // The cell is read as a full 8-byte uint64_t, the width NANOCellSetUInt64 stores when
  // NANODecodeRepeatedVarint fills it.
  return cell != nullptr && pb_write_field_tag(stream, field) && pb_write_varint(stream, NANOCellUInt64(cell));
}

} // namespace

bool NANOCellSetBool(void** slot, bool value) {
  return setCell<uint8_t>(slot, value ? 1 : 0, "bool");
}
bool NANOCellSetUInt32(void** slot, uint32_t value) {
  return setCell<uint32_t>(slot, value, "uint32");
}
bool NANOCellSetUInt64(void** slot, uint64_t value) {
  return setCell<uint64_t>(slot, value, "uint64");
}
bool NANOCellSetFloat(void** slot, float value) {
  return setCell<float>(slot, value, "float");
}
bool NANOCellSetDouble(void** slot, double value) {
  return setCell<double>(slot, value, "double");
}
bool NANOCellSetString(void** slot, const uint8_t* bytes, size_t length) {
  return setByteCell(slot, bytes, length);
}
bool NANOCellSetBytes(void** slot, const uint8_t* bytes, size_t length) {
  return setByteCell(slot, bytes, length);
}

// This frees only the element-pointer array. The cells the elements point to must be freed first,
// or they are lost once items is zeroed. The reset header is ready for a fresh counting pass.
void NANOCellFreeArray(NANOArrayHeader* header) {
  if (header == nullptr) {
    NANOPrint("<ERROR> Unable to initialize the array. Array pointer is NULL\n");
    return;
  }
  std::free(header->items);
  *header = NANOArrayHeader{};
}

void NANOCellFreeArray(NANOByteHeader* header) {
  if (header == nullptr) {
    NANOPrint("<ERROR> Unable to initialize the array. Array pointer is NULL\n");
    return;
  }
  std::free(header->bytes);
  *header = NANOByteHeader{};
}

// Only the bytes are freed; the header block itself stays allocated and is zeroed.
void NANOCellFreeString(NANOByteHeader* header) {
  if (header == nullptr) {
    NANOPrint("<ERROR> Unable to dealloc string field. String struct is NULL\n");
    return;
  }
  std::free(header->bytes);
  *header = NANOByteHeader{};
}

// Unlike the setters, this needs an existing header. A null header or a value without a string
// answers false before the old bytes are touched.
bool NANOStringFromObject(const platform::Value* object, NANOByteHeader* header) {
  if (object == nullptr) {
    return true;
  }
  const std::string* text = object->string();
  if (text == nullptr || header == nullptr || text->size() > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  std::free(header->bytes);
  header->bytes = copyBytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  header->length = header->bytes != nullptr ? static_cast<uint32_t>(text->size()) : 0;
  return header->bytes != nullptr;
}

// Works like NANOStringFromObject but copies the value's raw data rather than its string.
bool NANOBytesFromObject(const platform::Value* object, NANOByteHeader* header) {
  if (object == nullptr) {
    return true;
  }
  const platform::Value::Data* data = object->data();
  if (data == nullptr || header == nullptr || data->size() > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  std::free(header->bytes);
  header->bytes = copyBytes(data->data(), data->size());
  header->length = header->bytes != nullptr ? static_cast<uint32_t>(data->size()) : 0;
  return header->bytes != nullptr;
}

bool NANOCellBool(const void* cell) {
  // True only when the first byte is exactly 1.
  return static_cast<const uint8_t*>(cell)[0] == 1;
}
// Reads all 8 bytes, which matches integer and bool cells but not a 4-byte float cell.
uint64_t NANOCellUInt64(const void* cell) {
  uint64_t value;
  std::memcpy(&value, cell, sizeof(value));
  return value;
}
float NANOCellFloat(const void* cell) {
  float value;
  std::memcpy(&value, cell, sizeof(value));
  return value;
}
double NANOCellDouble(const void* cell) {
  double value;
  std::memcpy(&value, cell, sizeof(value));
  return value;
}

bool NANODecodeString(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  // *arg is the field's value slot, one level deeper than the array-header argument of the
  // repeated callbacks.
  return arg != nullptr && decodeByteValue(stream, static_cast<void**>(*arg));
}
bool NANODecodeBytes(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  return arg != nullptr && decodeByteValue(stream, static_cast<void**>(*arg));
}
bool NANODecodeRepeatedString(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  return decodeRepeatedBytes(stream, arg);
}
bool NANODecodeRepeatedBytes(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  return decodeRepeatedBytes(stream, arg);
}

bool NANODecodeRepeatedVarint(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  NANOArrayHeader* header = headerOf(arg);
  void** slot = nullptr;
  uint64_t value = 0;
  switch (nextElement(header, &slot)) {
  case Pass::counted:
    // The varint is still read so that the stream moves past it.
    return pb_read_varint64(stream, &value);
  case Pass::failed:
    return false;
  case Pass::store:
    break;
  }
  // Each element gets its own 8-byte cell at items[cursor]. A failed read or allocation leaves the
  // cursor where it was.
  if (!pb_read_varint64(stream, &value) || !NANOCellSetUInt64(slot, value)) {
    return false;
  }
  ++header->cursor;
  return true;
}

bool NANOEncodeString(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  return arg != nullptr && encodeByteValue(stream, field, *arg);
}
bool NANOEncodeBytes(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  return arg != nullptr && encodeByteValue(stream, field, *arg);
}
bool NANOEncodeRepeatedString(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  return encodeRepeated(stream, field, arg, encodeByteValue);
}
bool NANOEncodeRepeatedBytes(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  return encodeRepeated(stream, field, arg, encodeByteValue);
}
bool NANOEncodeRepeatedVarint(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  return encodeRepeated(stream, field, arg, encodeVarintValue);
}

int32_t NANOEncodeMessageToBuffer(const pb_field_descriptor* table, const void* coding, uint8_t** out) {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  // The first pass runs on a stream with no buffer and is used only for bytes_written, which is
  // the exact encoded size.
  pb_output_stream counter{};
  if (!pb_encode_message(&counter, table, coding) ||
      counter.bytes_written > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return -1;
  }
  size_t size = counter.bytes_written;
  // An empty encoding still gets a 1-byte zeroed buffer, so an answer of 0 comes with a pointer
  // the caller must free.
  auto* buffer = static_cast<uint8_t*>(std::calloc(size > 0 ? size : 1, 1));
  if (buffer == nullptr) {
    return -1;
  }
  pb_output_stream stream = pb_output_stream_for_buffer(buffer, size);
  // The second pass must write exactly the counted size. Any difference frees the buffer and
  // answers -1 with *out still null.
  if (!pb_encode_message(&stream, table, coding) || stream.bytes_written != size) {
    std::free(buffer);
    return -1;
  }
  *out = buffer;
  return static_cast<int32_t>(size);
}
