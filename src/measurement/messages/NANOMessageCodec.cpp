/*
 * Builds, frees, copies, decodes and encodes message infos, driven by each message's schema. Every
 * field has a cell in info->values, and every repeated field keeps an array header from init until
 * the info is freed. Decoding runs the protobuf decoder over a zeroed coding structure whose
 * callbacks point at the info's string cells and array headers. When the schema has repeated or
 * message fields, decoding runs twice: first to count elements, then to fill the allocated arrays.
 * After that, scalars are copied from the structure into cells. Encoding fills the structure from
 * the cells and hands it to the encoder, caching element sizes for one top-level encode.
 */
#include "measurement/messages/NANOMessageCodec.h"

#include "VudavoDizuVuzorored/protobuf/Decode.h"
#include "VudavoDizuVuzorored/protobuf/Encode.h"
#include "measurement/messages/NANOCells.h"
#include "measurement/messages/NANODiagnostics.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace {

constexpr uint32_t typeOf(uint32_t kind) {
  return kind & nano_kind::type_bits;
}
constexpr bool isRepeated(uint32_t kind) {
  return (kind & nano_kind::repeated) != 0;
}

// A zeroed coding structure: on the stack when it is small, which nearly all are.
class CodingBuffer {
 public:
  // Structures up to 512 bytes use the aligned local array, and larger ones (say 600 bytes) use a
  // calloc that may fail and leave get() null, which every user checks. Copying is deleted because
  // structure_ may point into local_.
  explicit CodingBuffer(size_t size) {
    if (size <= sizeof(local_)) {
      std::memset(local_, 0, size);
      structure_ = local_;
    } else {
      heap_ = std::calloc(1, size);
      structure_ = heap_;
    }
  }
  ~CodingBuffer() { std::free(heap_); }
  CodingBuffer(const CodingBuffer&) = delete;
  CodingBuffer& operator=(const CodingBuffer&) = delete;
  void* get() const { return structure_; }

 private:
  alignas(std::max_align_t) unsigned char local_[512];
  void* heap_ = nullptr;
  void* structure_ = nullptr;
};

// A field's position indexes the schema's offset tables: storage_offsets locate its value, nested
// structure or callback slot in the coding structure, and companion_offsets locate the bool that
// marks a singular field present.
void* dataOf(const NANOMessageSchema& schema, const NANOFieldSchema& field, const void* coding) {
  return const_cast<char*>(static_cast<const char*>(coding)) + schema.storage_offsets[field.position];
}
bool* hasFlagOf(const NANOMessageSchema& schema, const NANOFieldSchema& field, const void* coding) {
  return reinterpret_cast<bool*>(const_cast<char*>(static_cast<const char*>(coding)) +
                                 schema.companion_offsets[field.position]);
}

// Frees one value (a single field's or one element's) of the given type.
void freeValue(uint32_t type, void* value) {
  // String and bytes cells own a byte buffer inside the header, which is freed before the header;
  // message cells free their whole tree through NANOMessageDealloc.
  if (value == nullptr) {
    return;
  }
  if (type == nano_kind::message) {
    NANOMessageDealloc(static_cast<NANOMessageInfo*>(value));
  } else if (type == nano_kind::string || type == nano_kind::bytes) {
    NANOCellFreeString(static_cast<NANOByteHeader*>(value));
    std::free(value);
  } else {
    std::free(value);
  }
}

// Frees the elements but not the header itself, which stays in values for the field's lifetime;
// only NANOMessageDealloc frees it.
void freeElements(uint32_t type, NANOArrayHeader* header) {
  if (header->items != nullptr) {
    for (uint32_t i = 0; i < header->count; ++i) {
      freeValue(type, header->items[i]);
    }
  }
  NANOCellFreeArray(header);
}

// An unset source leaves the destination unset and counts as success. A string header with null
// bytes becomes a zeroed header, so a set-but-empty field stays set in the copy. Float cells have
// their own accessors; every other scalar kind, double included, goes through the 64-bit ones.
bool copyValue(uint32_t type, const void* source, void** destination) {
  if (source == nullptr) {
    return true;
  }
  switch (type) {
  case nano_kind::message:
    return NANOMessageCopy(reinterpret_cast<NANOMessageInfo**>(destination),
                           static_cast<const NANOMessageInfo*>(source));
  case nano_kind::string:
  case nano_kind::bytes: {
    const auto* header = static_cast<const NANOByteHeader*>(source);
    if (header->bytes == nullptr) {
      *destination = std::calloc(1, sizeof(NANOByteHeader));
      return *destination != nullptr;
    }
    return NANOCellSetBytes(destination, header->bytes, header->length);
  }
  case nano_kind::floating:
    return NANOCellSetFloat(destination, NANOCellFloat(source));
  default:
    return NANOCellSetUInt64(destination, NANOCellUInt64(source));
  }
}

// Only the top-level fields are checked. A singular message field also triggers the second pass,
// since NANOMessageAllocArrays recurses into it for its own repeated fields. A schema with only
// scalars, strings and bytes decodes in one pass.
bool decodesTwice(const NANOMessageSchema& schema) {
  for (uint32_t i = 0; i < schema.field_count; ++i) {
    uint32_t kind = schema.fields[i].kind;
    if (isRepeated(kind) || typeOf(kind) == nano_kind::message) {
      return true;
    }
  }
  return false;
}

pb_decode_callback elementDecoder(const NANOFieldSchema& field) {
  switch (typeOf(field.kind)) {
  case nano_kind::message:
    return field.message->decode_element;
  case nano_kind::string:
    return NANODecodeRepeatedString;
  case nano_kind::bytes:
    return NANODecodeRepeatedBytes;
  default:
    return NANODecodeRepeatedVarint;
  }
}

pb_encode_callback elementEncoder(const NANOFieldSchema& field) {
  switch (typeOf(field.kind)) {
  case nano_kind::message:
    return field.message->encode_elements;
  case nano_kind::string:
    return NANOEncodeRepeatedString;
  case nano_kind::bytes:
    return NANOEncodeRepeatedBytes;
  default:
    return NANOEncodeRepeatedVarint;
  }
}

// The caller's depth is put on the fresh stream, so an element that NANOMessageDecodeElement
// decodes from its own stream keeps the nesting depth of its position.
bool runDecoder(const NANOMessageSchema& schema, const uint8_t* bytes, size_t length, uint32_t depth,
                void* coding) {
  pb_input_stream stream = pb_input_stream_for_buffer(bytes, length);
  stream.depth = depth;
  if (!pb_decode_message(&stream, schema.table, coding)) {
    NANOPrint("<ERROR> %s decoder failed: %s\n", schema.name, pb_error_text(&stream));
    return false;
  }
  return true;
}

bool decodeAt(const uint8_t* bytes, size_t length, NANOMessageInfo* info, uint32_t depth) {
  if (info == nullptr || info->schema == nullptr) {
    NANOPrint("<ERROR> %s decoder failed: message_info is NULL\n", info != nullptr ? info->name : "(null)");
    return false;
  }
  // A null buffer becomes a pointer to one static byte with length 0, so the stream is never built
  // on null; a null buffer with a nonzero length is treated as empty.
  static const uint8_t nothing = 0;
  if (bytes == nullptr) {
    bytes = &nothing;
    length = 0;
  }
  const NANOMessageSchema& schema = *info->schema;
  CodingBuffer coding(schema.coding_size);
  // The same coding structure serves both passes, and the callbacks set here point straight at the
  // info's cells and headers.
  if (coding.get() == nullptr || !NANOMessageSetDecoders(info, coding.get())) {
    NANOPrint("<ERROR> %s decoder failed: Unable to set decoders\n", schema.name);
    return false;
  }
  if (!runDecoder(schema, bytes, length, depth, coding.get())) {
    return false;
  }
  // After the counting pass each repeated header holds its element count; NANOMessageAllocArrays
  // allocates the items and resets the cursor, so the second pass stores element i in slot i.
  if (decodesTwice(schema)) {
    if (!NANOMessageAllocArrays(info)) {
      NANOPrint("<ERROR> %s decoder failed: Unable to allocate arrays\n", schema.name);
      return false;
    }
    if (!runDecoder(schema, bytes, length, depth, coding.get())) {
      return false;
    }
  }
  // Strings, bytes and repeated elements are already in the info; this copies the scalars and
  // drops sub-messages that were absent.
  NANOMessageStoreDecoded(coding.get(), info);
  return true;
}

// Encoded sizes of the elements of repeated message fields, known during one top-level encode. Without them
// every nesting level would size its elements again in each pass, which doubles the work per level.
thread_local std::unordered_map<const NANOMessageInfo*, size_t>* elementSizes = nullptr;

// A size is cached by element address only while NANOMessageEncode has set the map, so it is never
// reused across encodes in which the element may have changed; without the map each call sizes the
// element afresh.
bool elementSize(const NANOMessageSchema& schema, const NANOMessageInfo* element, const void* coding,
                 size_t* size) {
  if (elementSizes != nullptr) {
    auto found = elementSizes->find(element);
    if (found != elementSizes->end()) {
      *size = found->second;
      return true;
    }
  }
  // A stream with no write function only counts, so bytes_written is the encoded size.
  pb_output_stream counter{};
  if (!pb_encode_message(&counter, schema.table, coding)) {
    return false;
  }
  *size = counter.bytes_written;
  if (elementSizes != nullptr) {
    elementSizes->emplace(element, *size);
  }
  return true;
}

} // namespace

// name, kinds and schema are set before any allocation, so NANOMessageDealloc can free a partly
// built info after a failure, whose remaining slots are null from calloc. Every repeated field
// gets a zeroed header, which the rest of the code relies on.
bool NANOMessageInit(const NANOMessageSchema& schema, NANOMessageInfo* info) {
  if (info == nullptr) {
    return false;
  }
  info->name = schema.name;
  info->kinds = schema.kinds;
  info->schema = &schema;
  info->values = static_cast<void**>(std::calloc(schema.field_count, sizeof(void*)));
  if (info->values == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < schema.field_count; ++i) {
    if (isRepeated(schema.fields[i].kind)) {
      info->values[i] = std::calloc(1, sizeof(NANOArrayHeader));
      if (info->values[i] == nullptr) {
        return false;
      }
    }
  }
  return true;
}

// A repeated field keeps its header with the elements freed. A singular field is freed and its
// slot nulled, which is what makes it read as unset.
bool NANOMessageDeallocField(NANOMessageInfo* info, int32_t index) {
  if (info == nullptr || info->schema == nullptr || info->values == nullptr) {
    return false;
  }
  const NANOMessageSchema& schema = *info->schema;
  if (index < 0 || static_cast<uint32_t>(index) >= schema.field_count) {
    NANOPrint("<ERROR> %s: Cannot deallocate field %d: Unknown field\n", schema.name, index);
    return false;
  }
  uint32_t kind = schema.fields[index].kind;
  void*& slot = info->values[index];
  if (isRepeated(kind)) {
    if (slot != nullptr) {
      freeElements(typeOf(kind), static_cast<NANOArrayHeader*>(slot));
    }
  } else {
    freeValue(typeOf(kind), slot);
    slot = nullptr;
  }
  return true;
}

// Repeated headers are freed here after their elements, the only place a header itself is freed.
// values and the info are freed even when the schema is null.
bool NANOMessageDealloc(NANOMessageInfo* info) {
  if (info == nullptr) {
    return false;
  }
  if (info->values != nullptr && info->schema != nullptr) {
    for (uint32_t i = 0; i < info->schema->field_count; ++i) {
      NANOMessageDeallocField(info, static_cast<int32_t>(i));
      if (isRepeated(info->schema->fields[i].kind)) {
        std::free(info->values[i]);
      }
    }
  }
  std::free(info->values);
  std::free(info);
  return true;
}

// An existing destination is freed first. On failure partway, *destination still holds the partial
// copy, which the caller must free with NANOMessageDealloc, as NANOMessage and the setters do.
bool NANOMessageCopy(NANOMessageInfo** destination, const NANOMessageInfo* source) {
  if (destination == nullptr || source == nullptr || source->schema == nullptr || source->values == nullptr) {
    return false;
  }
  if (*destination != nullptr) {
    NANOMessageDealloc(*destination);
  }
  *destination = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
  if (*destination == nullptr) {
    return false;
  }
  const NANOMessageSchema& schema = *source->schema;
  NANOMessageInfo* copy = *destination;
  if (!NANOMessageInit(schema, copy)) {
    return false;
  }
  for (uint32_t i = 0; i < schema.field_count; ++i) {
    uint32_t kind = schema.fields[i].kind;
    const void* value = source->values[i];
    if (!isRepeated(kind)) {
      if (!copyValue(typeOf(kind), value, &copy->values[i])) {
        return false;
      }
      continue;
    }
    const auto* from = static_cast<const NANOArrayHeader*>(value);
    auto* to = static_cast<NANOArrayHeader*>(copy->values[i]);
    // An empty or itemless source array leaves the copy's header zeroed, as after a fresh init.
    if (from == nullptr || from->count == 0 || from->items == nullptr) {
      continue;
    }
    to->items = static_cast<void**>(std::calloc(from->count, sizeof(void*)));
    if (to->items == nullptr) {
      return false;
    }
    // count and cursor are set before the elements are copied, so a failure partway still lets a
    // clear walk every slot, whether null or copied.
    to->count = from->count;
    to->cursor = from->count;
    for (uint32_t e = 0; e < from->count; ++e) {
      if (!copyValue(typeOf(kind), from->items[e], &to->items[e])) {
        return false;
      }
    }
  }
  return true;
}

// Repeated headers are emptied so the counting pass starts at 0, and string and bytes callbacks
// get the cell's address so the decoded value lands straight in the info. A singular sub-message
// is replaced by a fresh info whose decoders are set on the nested structure at its offset.
// Scalars need nothing here, since the zeroed structure is read after decoding.
bool NANOMessageSetDecoders(NANOMessageInfo* info, void* coding) {
  if (info == nullptr || coding == nullptr || info->schema == nullptr || info->values == nullptr) {
    return false;
  }
  const NANOMessageSchema& schema = *info->schema;
  for (uint32_t i = 0; i < schema.field_count; ++i) {
    const NANOFieldSchema& field = schema.fields[i];
    void* data = dataOf(schema, field, coding);
    uint32_t type = typeOf(field.kind);
    if (isRepeated(field.kind)) {
      auto* header = static_cast<NANOArrayHeader*>(info->values[i]);
      if (header == nullptr) {
        return false;
      }
      freeElements(type, header);
      auto* slot = static_cast<pb_callback_slot*>(data);
      slot->function.decode = elementDecoder(field);
      slot->arg = header;
    } else if (type == nano_kind::string || type == nano_kind::bytes) {
      auto* slot = static_cast<pb_callback_slot*>(data);
      slot->function.decode = type == nano_kind::string ? NANODecodeString : NANODecodeBytes;
      slot->arg = &info->values[i];
    } else if (type == nano_kind::message) {
      NANOMessageDeallocField(info, static_cast<int32_t>(i));
      auto* nested = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
      if (nested == nullptr) {
        return false;
      }
      info->values[i] = nested;
      if (!NANOMessageInit(*field.message, nested) || !NANOMessageSetDecoders(nested, data)) {
        return false;
      }
    }
  }
  return true;
}

// Items are allocated only for headers that counted elements and have none yet, and cursor goes to
// 0; a header with count 0 stays itemless. On allocation failure count goes back to 0, so the
// header never claims slots it lacks.
bool NANOMessageAllocArrays(NANOMessageInfo* info) {
  if (info == nullptr || info->schema == nullptr || info->values == nullptr) {
    return false;
  }
  const NANOMessageSchema& schema = *info->schema;
  for (uint32_t i = 0; i < schema.field_count; ++i) {
    const NANOFieldSchema& field = schema.fields[i];
    if (isRepeated(field.kind)) {
      auto* header = static_cast<NANOArrayHeader*>(info->values[i]);
      if (header == nullptr) {
        NANOPrint("<ERROR> Cannot allocate %s arrays. Missing params field (%s)\n", schema.name, field.name);
        return false;
      }
      if (header->count > 0 && header->items == nullptr) {
        header->items = static_cast<void**>(std::calloc(header->count, sizeof(void*)));
        if (header->items == nullptr) {
          header->count = 0;
          return false;
        }
        header->cursor = 0;
      }
    } else if (typeOf(field.kind) == nano_kind::message && info->values[i] != nullptr) {
      if (!NANOMessageAllocArrays(static_cast<NANOMessageInfo*>(info->values[i]))) {
        return false;
      }
    }
  }
  return true;
}

// The companion flag decides presence. An absent scalar leaves its cell as it was (unset on a
// fresh info), and an absent sub-message is freed and nulled. int32 values are stored as their
// uint32 bits, so -5 becomes 0xFFFFFFFB and reads back as -5 through the int32 getter.
void NANOMessageStoreDecoded(const void* coding, NANOMessageInfo* info) {
  if (coding == nullptr || info == nullptr || info->schema == nullptr || info->values == nullptr) {
    return;
  }
  const NANOMessageSchema& schema = *info->schema;
  for (uint32_t i = 0; i < schema.field_count; ++i) {
    const NANOFieldSchema& field = schema.fields[i];
    uint32_t type = typeOf(field.kind);
    if (isRepeated(field.kind) || type == nano_kind::string || type == nano_kind::bytes) {
      continue; // already in place
    }
    const void* data = dataOf(schema, field, coding);
    bool present = *hasFlagOf(schema, field, coding);
    void** slot = &info->values[i];
    if (type == nano_kind::message) {
      if (present) {
        NANOMessageStoreDecoded(data, static_cast<NANOMessageInfo*>(*slot));
      } else {
        NANOMessageDealloc(static_cast<NANOMessageInfo*>(*slot));
        *slot = nullptr;
      }
      continue;
    }
    if (!present) {
      continue;
    }
    switch (type) {
    case nano_kind::boolean:
      NANOCellSetBool(slot, *static_cast<const bool*>(data));
      break;
    case nano_kind::enumeration:
    case nano_kind::uint32:
      NANOCellSetUInt32(slot, *static_cast<const uint32_t*>(data));
      break;
    case nano_kind::int32:
      NANOCellSetUInt32(slot, static_cast<uint32_t>(*static_cast<const int32_t*>(data)));
      break;
    case nano_kind::floating:
      NANOCellSetFloat(slot, *static_cast<const float*>(data));
      break;
    case nano_kind::dbl:
      NANOCellSetDouble(slot, *static_cast<const double*>(data));
      break;
    default:
      NANOCellSetUInt64(slot, *static_cast<const uint64_t*>(data));
      break;
    }
  }
}

bool NANOMessageDecode(const uint8_t* bytes, size_t length, NANOMessageInfo* info) {
  return decodeAt(bytes, length, info, 0);
}

// Called once per element in each pass. While the header has no items (the counting pass), the
// element's bytes are skipped and count grows, refusing to pass UINT32_MAX. In the filling pass,
// cursor is the next free slot, and an element beyond the counted ones fails.
bool NANOMessageDecodeElement(const NANOMessageSchema& schema, pb_input_stream* stream, void** arg) {
  auto* header = arg != nullptr ? static_cast<NANOArrayHeader*>(*arg) : nullptr;
  if (header == nullptr) {
    NANOPrint("<ERROR> %s decoder failed: Invalid arg parameter\n", schema.name);
    return false;
  }
  size_t length = static_cast<size_t>(stream->bytes_left);
  if (header->items == nullptr) {
    if (header->count == std::numeric_limits<uint32_t>::max()) {
      return false;
    }
    if (!pb_stream_read(stream, nullptr, length)) {
      NANOPrint("<ERROR> %s decoder failed: %s\n", schema.name, pb_error_text(stream));
      return false;
    }
    ++header->count;
    return true;
  }
  if (header->cursor >= header->count) {
    return false;
  }
  // A memory stream's element is decoded where it lies; any other stream's is read out first.
  const bool inPlace = stream->read == pb_memory_read;
  // A memory stream's state is taken as the address of its next byte. Other streams are read into
  // a copy of at least one byte, so a zero-length element never asks malloc for 0 bytes.
  uint8_t* copy = nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(stream->state);
  if (!inPlace) {
    copy = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
    if (copy == nullptr || !pb_stream_read(stream, copy, length)) {
      std::free(copy);
      NANOPrint("<ERROR> %s decoder failed: Unable to extract buffer from stream\n", schema.name);
      return false;
    }
    bytes = copy;
  }
  auto* element = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
  bool ok = element != nullptr;
  if (ok) {
    // The element sits in its slot before it is decoded, so if the decode fails, the later freeing
    // of the field releases it; the cursor is not advanced then.
    header->items[header->cursor] = element;
    if (!NANOMessageInit(schema, element)) {
      NANOMessageDealloc(element);
      header->items[header->cursor] = nullptr;
      NANOPrint("<ERROR> %s decoder failed: Unable to initialize MessageInfo\n", schema.name);
      ok = false;
    }
  }
  if (ok && !decodeAt(bytes, length, element, stream->depth)) {
    NANOPrint("<ERROR> %s decoder failed: Unable to decode repeated %s\n", schema.name, schema.name);
    ok = false;
  }
  std::free(copy);
  // In the in-place case the bytes are consumed only after the element decoded, since decodeAt
  // read them through a stream of its own.
  if (ok && inPlace) {
    ok = pb_stream_read(stream, nullptr, length);
  }
  if (ok) {
    ++header->cursor;
  }
  return ok;
}

// Repeated fields with no elements get no callback and so are not written; unset singular fields
// keep the zeroed structure and a false flag. A sub-message fills the nested structure at its
// offset, and one whose schema differs from the field's fails the encode.
bool NANOMessageFillEncoder(const NANOMessageInfo* info, void* coding) {
  if (info == nullptr || coding == nullptr || info->schema == nullptr || info->values == nullptr) {
    return false;
  }
  const NANOMessageSchema& schema = *info->schema;
  for (uint32_t i = 0; i < schema.field_count; ++i) {
    const NANOFieldSchema& field = schema.fields[i];
    void* value = info->values[i];
    void* data = dataOf(schema, field, coding);
    uint32_t type = typeOf(field.kind);
    if (isRepeated(field.kind)) {
      auto* header = static_cast<NANOArrayHeader*>(value);
      if (header == nullptr) {
        NANOPrint("<ERROR> %s Encoder: '%s' should have been allocated\n", schema.name, field.name);
        return false;
      }
      if (header->count > 0) {
        auto* slot = static_cast<pb_callback_slot*>(data);
        slot->function.encode = elementEncoder(field);
        slot->arg = header;
      }
      continue;
    }
    if (value == nullptr) {
      continue;
    }
    if (type == nano_kind::string || type == nano_kind::bytes) {
      auto* slot = static_cast<pb_callback_slot*>(data);
      slot->function.encode = type == nano_kind::string ? NANOEncodeString : NANOEncodeBytes;
      slot->arg = value;
      continue;
    }
    *hasFlagOf(schema, field, coding) = true;
    switch (type) {
    case nano_kind::message:
      if (static_cast<const NANOMessageInfo*>(value)->schema != field.message ||
          !NANOMessageFillEncoder(static_cast<const NANOMessageInfo*>(value), data)) {
        return false;
      }
      break;
    case nano_kind::boolean:
      *static_cast<bool*>(data) = NANOCellBool(value);
      break;
    case nano_kind::enumeration:
    case nano_kind::uint32:
      *static_cast<uint32_t*>(data) = static_cast<uint32_t>(NANOCellUInt64(value));
      break;
    case nano_kind::int32:
      *static_cast<int32_t*>(data) = static_cast<int32_t>(static_cast<uint32_t>(NANOCellUInt64(value)));
      break;
    case nano_kind::floating:
      *static_cast<float*>(data) = NANOCellFloat(value);
      break;
    case nano_kind::dbl:
      *static_cast<double*>(data) = NANOCellDouble(value);
      break;
    default:
      *static_cast<uint64_t*>(data) = NANOCellUInt64(value);
      break;
    }
  }
  return true;
}

// Each element is written as tag, length varint, then body. The coding structure is reused and
// zeroed per element, so the previous element's fields never carry over.
bool NANOMessageEncodeElements(const NANOMessageSchema& schema, pb_output_stream* stream,
                               const pb_field_descriptor* field, void* const* arg) {
  const auto* header = arg != nullptr ? static_cast<const NANOArrayHeader*>(*arg) : nullptr;
  if (header == nullptr) {
    return false;
  }
  if (header->count == 0) {
    return true;
  }
  if (header->items == nullptr) {
    return false;
  }
  CodingBuffer coding(schema.coding_size);
  if (coding.get() == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < header->count; ++i) {
    const auto* element = static_cast<const NANOMessageInfo*>(header->items[i]);
    if (element == nullptr || element->schema != &schema) {
      return false; // another message type would be laid out by this one's table
    }
    std::memset(coding.get(), 0, schema.coding_size);
    size_t size = 0;
    if (!NANOMessageFillEncoder(element, coding.get()) || !pb_write_field_tag(stream, field) ||
        !elementSize(schema, element, coding.get(), &size) || !pb_write_varint(stream, size)) {
      return false;
    }
    // In a sizing pass (no write function) the body is only counted as size bytes, not encoded.
    if (stream->write == nullptr) {
      pb_stream_write(stream, nullptr, size);
      continue;
    }
    size_t before = stream->bytes_written;
    if (!pb_encode_message(stream, schema.table, coding.get())) {
      return false;
    }
    // The body must match the length written before it; any difference fails the stream.
    if (stream->bytes_written - before != size) {
      return pb_fail(stream, "submsg size changed");
    }
  }
  return true;
}

// *out is nulled first, so callers see no buffer on any failure, which answers -1. Only the
// outermost encode on a thread installs the size map and removes it afterwards; an encode started
// inside it on the same thread uses the outer map.
int32_t NANOMessageEncode(const NANOMessageInfo* info, uint8_t** out) {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  if (info == nullptr || info->schema == nullptr) {
    return -1;
  }
  const NANOMessageSchema& schema = *info->schema;
  CodingBuffer coding(schema.coding_size);
  if (coding.get() == nullptr || !NANOMessageFillEncoder(info, coding.get())) {
    return -1;
  }
  std::unordered_map<const NANOMessageInfo*, size_t> sizes;
  const bool outermost = elementSizes == nullptr;
  if (outermost) {
    elementSizes = &sizes;
  }
  int32_t length = NANOEncodeMessageToBuffer(schema.table, coding.get(), out);
  if (outermost) {
    elementSizes = nullptr;
  }
  return length;
}

// The encoder's buffer is copied into the vector and then freed; a negative length or no buffer
// answers none.
std::optional<std::vector<uint8_t>> NANOMessageEncodedBytes(const NANOMessageInfo* info) {
  uint8_t* buffer = nullptr;
  const int32_t length = NANOMessageEncode(info, &buffer);
  if (length < 0 || buffer == nullptr) {
    std::free(buffer);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(buffer, buffer + length);
  std::free(buffer);
  return bytes;
}
