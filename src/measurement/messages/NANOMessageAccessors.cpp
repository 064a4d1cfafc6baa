/*
 * Implements the index-based field accessors on top of a message's info. Each call first checks
 * that the message is initialised and that the index and kind fit, logging a line otherwise, and
 * then reads or writes the cell at that index. Singular scalars share one get helper and one set
 * helper. Repeated fields go through their array header, whose elements are either converted one
 * by one to and from platform values or copied as message infos. Setters free the old value
 * through the message's own field-clearing function, and a failure while filling a repeated field
 * clears the whole field.
 */
#include "measurement/messages/NANOMessageAccessors.h"

#include "measurement/messages/NANOCells.h"
#include "measurement/messages/NANODiagnostics.h"
#include "measurement/messages/NANOMessageCodec.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* uninitialised = "ProtocolBuffer message hasn't been initialized. %s can't be performed";

// The message info when the message is initialised; logs the operation's text otherwise.
NANOMessageInfo* infoFor(const NANOMessageBase& message, const char* operation) {
  // The accessors below need all four pointers: values and kinds are indexed, and the schema
  // bounds the index and names the sub-message types.
  NANOMessageInfo* info = message.messageInfo();
  if (info == nullptr || info->values == nullptr || info->kinds == nullptr || info->schema == nullptr) {
    NANOLog(uninitialised, operation);
    return nullptr;
  }
  return info;
}

bool inRange(const NANOMessageInfo* info, int32_t index) {
  // Negative indices are refused before the cast, so -1 fails at the first test instead of
  // wrapping to a huge unsigned index.
  return index >= 0 && static_cast<uint32_t>(index) < info->schema->field_count;
}

// The field's kind when it passes the accessor's test; logs the wrong-kind text otherwise.
bool fits(const NANOMessageInfo* info, int32_t index, bool (*test)(uint32_t), const char* typeName) {
  // The range check runs first, so kinds is never read past the schema's field count.
  if (inRange(info, index) && test(info->kinds[index])) {
    return true;
  }
  NANOLog("<Nano/Failure> Field type isn't %s. Message: %s, field ID: %d", typeName, info->name, index);
  return false;
}

// Each test below is passed to fits as the kind check of one typed accessor.
bool isBool(uint32_t kind) {
  return (kind & 0x28) == 0x20;
}
bool isInt32(uint32_t kind) {
  return (kind & 0x1C0) != 0 && (kind & nano_kind::repeated) == 0;
}
bool isInt64(uint32_t kind) {
  return (kind & 0x600) != 0 && (kind & nano_kind::repeated) == 0;
}
bool isFloat(uint32_t kind) {
  return (kind & 0x808) == 0x800;
}
bool isDouble(uint32_t kind) {
  return (kind & 0x1008) == 0x1000;
}
bool isString(uint32_t kind) {
  return (kind & 0x2008) == 0x2000;
}
// Bytes accessors read and write singular string fields too; never a field of another kind, whose cell
// would then hold a byte header.
bool isStringOrBytes(uint32_t kind) {
  return (kind & nano_kind::repeated) == 0 && (kind & (nano_kind::string | nano_kind::bytes)) != 0;
}
bool isMessage(uint32_t kind) {
  return (kind & 0x4008) == 0x4000;
}
bool isRepeated(uint32_t kind) {
  return (kind & nano_kind::repeated) != 0;
}

// The result type comes from the read lambda, so one helper serves bool, int32, int64, float and
// double. Any failed check, or an unset (null) cell, answers the value-initialised default: false,
// 0 or 0.0.
template <typename Read>
auto getScalar(const NANOMessageBase& message, int32_t index, const char* operation, bool (*test)(uint32_t),
               const char* typeName, Read read) -> decltype(read(nullptr)) {
  NANOMessageInfo* info = infoFor(message, operation);
  if (info == nullptr || !fits(info, index, test, typeName) || info->values[index] == nullptr) {
    return decltype(read(nullptr)){};
  }
  return read(info->values[index]);
}

// The write lambda gets the slot itself, so the cell setter can allocate a cell for a field that
// was unset. Nothing is written when the message is uninitialised or the kind does not fit.
template <typename Write>
void setScalar(const NANOMessageBase& message, int32_t index, const char* operation, bool (*test)(uint32_t),
               const char* typeName, Write write) {
  NANOMessageInfo* info = infoFor(message, operation);
  if (info != nullptr && fits(info, index, test, typeName)) {
    write(&info->values[index]);
  }
}

// Checks UTF-8 by the standard's rules. The lead byte gives how many continuation bytes follow,
// each continuation must have the form 10xxxxxx, and the decoded code point must not be overlong,
// above U+10FFFF, or a surrogate.
bool validUtf8(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    uint8_t lead = bytes[i];
    size_t extra;
    uint32_t codePoint;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    // length - i counts the bytes left including the lead, so it must exceed extra. For example, a
    // three-byte lead (extra 2) at i = 8 with length 10 leaves 2 bytes, which is too few, so the
    // check fails.
    if (length - i <= extra) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return false;
      }
      codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms are refused by the smallest code point each length may carry. For example,
    // the two bytes C0 80 decode to 0, which is below 0x80, so they fail.
    static constexpr uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> stringOf(const void* value) {
  const auto* header = static_cast<const NANOByteHeader*>(value);
  // A header without bytes reads as no string, as does text that is not valid UTF-8, so getters
  // never hand out broken text.
  if (header == nullptr || header->bytes == nullptr || !validUtf8(header->bytes, header->length)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(header->bytes), header->length);
}

const char* kindName(const platform::Value& value) {
  static constexpr const char* names[] = {"Null", "Bool", "Integer", "Double", "String",
                                          "Data", "Date", "Array",   "Dictionary"};
  return names[static_cast<int>(value.kind())];
}

// The text logged for an element of the wrong kind, by the field's type bit.
const char* invalidObjectText(uint32_t kind) {
  // Signed and unsigned integer kinds share one text. Any type not listed, message included, falls
  // to the message text.
  switch (kind & nano_kind::type_bits) {
  case nano_kind::boolean:
    return "<ERROR> Invalid object type. Boolean fields expect NSNumber. Type: %s";
  case nano_kind::int32:
  case nano_kind::uint32:
    return "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: %s";
  case nano_kind::int64:
  case nano_kind::uint64:
    return "<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: %s";
  case nano_kind::floating:
    return "<ERROR> Invalid object type. Float fields expect NSNumber. Type: %s";
  case nano_kind::dbl:
    return "<ERROR> Invalid object type. Double fields expect NSNumber. Type: %s";
  case nano_kind::enumeration:
    return "<ERROR> Invalid object type. Enum fields expect NSNumber. Type: %s";
  case nano_kind::string:
    return "<ERROR> Invalid object type. String fields expect NSString. Type: %s";
  case nano_kind::bytes:
    return "<ERROR> Invalid object type. Bytes fields expect NSData. Type: %s";
  default:
    return "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s";
  }
}

// Converts one element into its cell; logs and answers false for a value of the wrong kind.
bool storeElement(uint32_t kind, const platform::Value& value, void** slot) {
  uint32_t type = kind & nano_kind::type_bits;
  auto number = [&](const char*) {
    if (!value.isNumber()) {
      NANOLog(invalidObjectText(kind), kindName(value));
      return false;
    }
    return true;
  };
  // Integer kinds are stored as unsigned bits: the casts keep the value modulo 2^32 or 2^64. So -1
  // in an int32 field is stored as 0xFFFFFFFF and reads back as -1.
  switch (type) {
  case nano_kind::boolean:
    return number("Boolean") && NANOCellSetBool(slot, value.boolValue());
  case nano_kind::int32:
  case nano_kind::uint32:
    return number("Int32") && NANOCellSetUInt32(slot, static_cast<uint32_t>(value.integerValue()));
  case nano_kind::int64:
  case nano_kind::uint64:
    return number("Int64") && NANOCellSetUInt64(slot, static_cast<uint64_t>(value.integerValue()));
  case nano_kind::floating:
    return number("Float") && NANOCellSetFloat(slot, static_cast<float>(value.doubleValue()));
  case nano_kind::dbl:
    return number("Double") && NANOCellSetDouble(slot, value.doubleValue());
  case nano_kind::enumeration:
    return number("Enum") && NANOCellSetUInt32(slot, static_cast<uint32_t>(value.integerValue()));
  case nano_kind::string:
  case nano_kind::bytes: {
    bool isText = type == nano_kind::string;
    if (isText ? !value.isString() : !value.isData()) {
      NANOLog(invalidObjectText(kind), kindName(value));
      return false;
    }
    *slot = std::calloc(1, sizeof(NANOByteHeader));
    // The header already sits in the slot before conversion, so if conversion fails, the caller's
    // clearing of the whole field frees it with the rest.
    auto* header = static_cast<NANOByteHeader*>(*slot);
    return header != nullptr &&
           (isText ? NANOStringFromObject(&value, header) : NANOBytesFromObject(&value, header));
  }
  // Message elements are refused here; repeated message fields are set through
  // NANOMessageSetMessageArray, which copies message infos.
  case nano_kind::message:
    NANOLog(invalidObjectText(kind), kindName(value));
    return false;
  default:
    NANOLog("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", static_cast<int>(kind));
    return false;
  }
}

// int32 and enum cells keep their low 32 bits read as signed, so bits 0xFFFFFFFF give -1, while
// uint32 reads the same bits as 4294967295.
std::optional<platform::Value> valueOfElement(uint32_t kind, const void* cell) {
  switch (kind & nano_kind::type_bits) {
  case nano_kind::boolean:
    return platform::Value(NANOCellBool(cell));
  case nano_kind::int32:
  case nano_kind::enumeration:
    return platform::Value(static_cast<int32_t>(static_cast<uint32_t>(NANOCellUInt64(cell))));
  case nano_kind::uint32:
    return platform::Value(static_cast<uint32_t>(NANOCellUInt64(cell)));
  case nano_kind::int64:
  case nano_kind::uint64:
    // An unsigned 64-bit value keeps its bits rather than being clamped to the signed range.
    return platform::Value(static_cast<int64_t>(NANOCellUInt64(cell)));
  case nano_kind::floating:
    return platform::Value(NANOCellFloat(cell));
  case nano_kind::dbl:
    return platform::Value(NANOCellDouble(cell));
  case nano_kind::string:
    // A string that fails UTF-8 gives no value, and the caller drops that element.
    if (auto text = stringOf(cell)) {
      return platform::Value(std::move(*text));
    }
    return std::nullopt;
  case nano_kind::bytes: {
    const auto* header = static_cast<const NANOByteHeader*>(cell);
    return platform::Value(platform::Value::Data(header->bytes, header->bytes + header->length));
  }
  case nano_kind::message:
    NANOLog("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s", "(null)");
    return std::nullopt;
  default:
    NANOLog("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d", static_cast<int>(kind));
    return std::nullopt;
  }
}

// The array header of a repeated field, with the texts of the array accessors.
NANOArrayHeader* arrayHeader(NANOMessageInfo* info, int32_t index) {
  // NANOMessageInit gives every repeated field a header, so a null one means the info was not
  // built that way; the caller then answers none.
  if (!inRange(info, index) || !isRepeated(info->kinds[index])) {
    NANOLog("<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d", info->name, index);
    return nullptr;
  }
  auto* header = static_cast<NANOArrayHeader*>(info->values[index]);
  if (header == nullptr) {
    NANOLog("<ERROR> Repeated field should have been allocated");
  }
  return header;
}

// Allocates the element array; answers false (field left empty) when memory is short.
bool prepareElements(const NANOMessageBase& message, NANOMessageInfo* info, int32_t index,
                     NANOArrayHeader* header, size_t count) {
  // The old elements are freed first, whatever the new count. With a count of 0 the field stays as
  // that clear left it, and false tells the caller to stop, which is how none or an empty array
  // empties the field.
  message.deallocMessageFieldFn()(info, index);
  if (count == 0) {
    return false;
  }
  // The slots start null, so a failure partway leaves only null or finished cells for the clear to
  // free; count is set only once the allocation succeeded.
  header->items = static_cast<void**>(std::calloc(count, sizeof(void*)));
  if (header->items == nullptr) {
    NANOLog("<ERROR> Unable to set NULL data to an ObjC object");
    return false;
  }
  header->count = static_cast<uint32_t>(count);
  return true;
}

} // namespace

// A repeated field always keeps its header, so it counts as present even when empty; a singular
// field is present when its cell is non-null. An out-of-range index answers false without a log.
bool NANOMessageHasField(const NANOMessageBase& message, int32_t index) {
  NANOMessageInfo* info = message.messageInfo();
  if (info == nullptr || info->values == nullptr || info->schema == nullptr) {
    NANOLog("ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. Message name %s",
            message.messageID());
    return false;
  }
  if (!inRange(info, index)) {
    return false;
  }
  return isRepeated(info->kinds[index]) || info->values[index] != nullptr;
}

// For NANOMessage the clearing function is NANOMessageDeallocField, which refuses an out-of-range
// index with its own log and, for a repeated field, frees the elements but keeps the header.
void NANOMessageClearField(const NANOMessageBase& message, int32_t index) {
  NANOMessageInfo* info = message.messageInfo();
  if (info == nullptr || info->values == nullptr) {
    NANOLog("ProtocolBuffer message hasn't been initialized. ClearField can't be performed");
    return;
  }
  message.deallocMessageFieldFn()(info, index);
}

bool NANOMessageGetBool(const NANOMessageBase& message, int32_t index) {
  return getScalar(message, index, "GetBool", isBool, "a scalar BOOL",
                   [](const void* cell) { return NANOCellBool(cell); });
}
void NANOMessageSetBool(const NANOMessageBase& message, int32_t index, bool value) {
  setScalar(message, index, "SetBool", isBool, "a scalar BOOL",
            [value](void** slot) { NANOCellSetUInt32(slot, value ? 1 : 0); });
}
int32_t NANOMessageGetInt32(const NANOMessageBase& message, int32_t index) {
  // This reads the same low 32 bits as array elements do, so a uint32 field holding 4000000000
  // reads as -294967296.
  return getScalar(message, index, "GetInt32", isInt32, "a scalar INT32", [](const void* cell) {
    return static_cast<int32_t>(static_cast<uint32_t>(NANOCellUInt64(cell)));
  });
}
void NANOMessageSetInt32(const NANOMessageBase& message, int32_t index, int32_t value) {
  setScalar(message, index, "SetInt32", isInt32, "a scalar INT32",
            [value](void** slot) { NANOCellSetUInt32(slot, static_cast<uint32_t>(value)); });
}
int64_t NANOMessageGetInt64(const NANOMessageBase& message, int32_t index) {
  // A uint64 field above the signed range reads back negative with the same bits; for example,
  // 2^64-1 reads as -1.
  return getScalar(message, index, "GetInt64", isInt64, "a scalar INT64",
                   [](const void* cell) { return static_cast<int64_t>(NANOCellUInt64(cell)); });
}
void NANOMessageSetInt64(const NANOMessageBase& message, int32_t index, int64_t value) {
  setScalar(message, index, "SetInt64", isInt64, "a scalar INT64",
            [value](void** slot) { NANOCellSetUInt64(slot, static_cast<uint64_t>(value)); });
}
float NANOMessageGetFloat(const NANOMessageBase& message, int32_t index) {
  return getScalar(message, index, "GetFloat", isFloat, "a scalar FLOAT",
                   [](const void* cell) { return NANOCellFloat(cell); });
}
void NANOMessageSetFloat(const NANOMessageBase& message, int32_t index, float value) {
  setScalar(message, index, "SetFloat", isFloat, "a scalar FLOAT",
            [value](void** slot) { NANOCellSetFloat(slot, value); });
}
double NANOMessageGetDouble(const NANOMessageBase& message, int32_t index) {
  return getScalar(message, index, "GetDouble", isDouble, "a scalar DOUBLE",
                   [](const void* cell) { return NANOCellDouble(cell); });
}
void NANOMessageSetDouble(const NANOMessageBase& message, int32_t index, double value) {
  setScalar(message, index, "SetDouble", isDouble, "a scalar DOUBLE",
            [value](void** slot) { NANOCellSetDouble(slot, value); });
}

std::optional<std::string> NANOMessageGetString(const NANOMessageBase& message, int32_t index) {
  // Unlike the scalar getters, an unset cell is handed on to stringOf, which answers none for it.
  NANOMessageInfo* info = infoFor(message, "GetString");
  if (info == nullptr || !fits(info, index, isString, "a scalar STRING")) {
    return std::nullopt;
  }
  return stringOf(info->values[index]);
}

void NANOMessageSetString(const NANOMessageBase& message, int32_t index, const std::optional<std::string>& value) {
  NANOMessageInfo* info = infoFor(message, "SetString");
  if (info == nullptr || !fits(info, index, isString, "a scalar STRING")) {
    return;
  }
  // Setting none frees the cell instead of storing an empty string, so HasField then answers
  // false.
  if (!value) {
    message.deallocMessageFieldFn()(info, index);
    return;
  }
  // The bytes are stored as given with no UTF-8 check; a later get of text that is not valid UTF-8
  // answers none.
  NANOCellSetString(&info->values[index], reinterpret_cast<const uint8_t*>(value->data()), value->size());
}

std::optional<std::vector<uint8_t>> NANOMessageGetBytes(const NANOMessageBase& message, int32_t index) {
  NANOMessageInfo* info = infoFor(message, "GetBytes");
  // An unset field and a header with null bytes both answer none; string fields are read as raw
  // bytes without the UTF-8 check.
  if (info == nullptr || !fits(info, index, isStringOrBytes, "a scalar STRING")) {
    return std::nullopt;
  }
  const auto* header = static_cast<const NANOByteHeader*>(info->values[index]);
  if (header == nullptr || header->bytes == nullptr) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(header->bytes, header->bytes + header->length);
}

void NANOMessageSetBytes(const NANOMessageBase& message, int32_t index,
                         const std::optional<std::vector<uint8_t>>& value) {
  NANOMessageInfo* info = infoFor(message, "SetBytes");
  if (info == nullptr || !fits(info, index, isStringOrBytes, "a scalar STRING")) {
    return;
  }
  if (!value) {
    message.deallocMessageFieldFn()(info, index);
    return;
  }
  NANOCellSetBytes(&info->values[index], value->data(), value->size());
}

// The pointer is the parent's own sub-message info, not a copy; the template getter copies it at
// once.
const NANOMessageInfo* NANOMessageSubMessageInfo(const NANOMessageBase& message, int32_t index) {
  NANOMessageInfo* info = infoFor(message, "GetMessage");
  if (info == nullptr || !fits(info, index, isMessage, "a scalar MESSAGE")) {
    return nullptr;
  }
  return static_cast<const NANOMessageInfo*>(info->values[index]);
}

void NANOMessageSetMessage(const NANOMessageBase& message, int32_t index, const NANOMessageBase& value) {
  NANOMessageInfo* info = infoFor(message, "SetMessage");
  if (info == nullptr || !fits(info, index, isMessage, "a scalar MESSAGE")) {
    return;
  }
  // A message of another type would be coded with this field's table: refused.
  const NANOMessageSchema* expected = info->schema->fields[index].message;
  // A value whose info is null is refused as well, since there is nothing to copy.
  if (value.messageInfo() == nullptr || std::strcmp(value.messageID(), expected->name) != 0) {
    NANOLog("<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s", value.messageID());
    return;
  }
  // The copy is made before the old sub-message is freed, so a failed copy leaves the field as it
  // was.
  NANOMessageInfo* copy = nullptr;
  if (!value.copyMessageInfoFn()(&copy, value.messageInfo())) {
    NANOMessageDealloc(copy);
    return;
  }
  message.deallocMessageFieldFn()(info, index);
  info->values[index] = copy;
}

// None only when the index is not a repeated field or its header is missing; a header without
// items gives an empty array. Null elements and bad strings are skipped, so count 3 with one
// invalid string gives 2 values.
std::optional<platform::Value::Array> NANOMessageGetArray(const NANOMessageBase& message, int32_t index) {
  NANOMessageInfo* info = infoFor(message, "GetArray");
  if (info == nullptr) {
    return std::nullopt;
  }
  NANOArrayHeader* header = arrayHeader(info, index);
  if (header == nullptr) {
    return std::nullopt;
  }
  platform::Value::Array values;
  if (header->items == nullptr) {
    return values;
  }
  uint32_t kind = info->kinds[index];
  values.reserve(header->count);
  for (uint32_t i = 0; i < header->count; ++i) {
    if (header->items[i] == nullptr) {
      NANOLog("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    if (auto value = valueOfElement(kind, header->items[i])) {
      values.push_back(std::move(*value));
    }
  }
  return values;
}

void NANOMessageSetArray(const NANOMessageBase& message, int32_t index,
                         const std::optional<platform::Value::Array>& values) {
  NANOMessageInfo* info = infoFor(message, "SetArray");
  if (info == nullptr) {
    return;
  }
  NANOArrayHeader* header = arrayHeader(info, index);
  if (header == nullptr || !prepareElements(message, info, index, header, values ? values->size() : 0)) {
    return;
  }
  // values is read only after prepareElements succeeded, which needs a count above 0, so none
  // never reaches the loop.
  uint32_t kind = info->kinds[index];
  for (size_t i = 0; i < values->size(); ++i) {
    if (!storeElement(kind, (*values)[i], &header->items[i])) {
      message.deallocMessageFieldFn()(info, index); // never half filled
      return;
    }
  }
  // A cursor equal to count marks every slot as filled, the same state the decoder and
  // NANOMessageCopy leave a repeated field in.
  header->cursor = header->count;
}

// present turns true only once the field is a repeated field with a header, so the template getter
// can tell none from an empty array. The returned pointers are the message's own element infos,
// valid until the field changes or the message goes; the template getter copies each at once.
std::vector<const NANOMessageInfo*> NANOMessageElementInfos(const NANOMessageBase& message, int32_t index,
                                                             bool* present) {
  *present = false;
  std::vector<const NANOMessageInfo*> infos;
  NANOMessageInfo* info = infoFor(message, "GetArray");
  if (info == nullptr) {
    return infos;
  }
  NANOArrayHeader* header = arrayHeader(info, index);
  if (header == nullptr) {
    return infos;
  }
  *present = true;
  if (header->items == nullptr) {
    return infos;
  }
  // Elements of a non-message field are logged and skipped, so a repeated scalar field answers an
  // empty list with present true.
  bool messages = (info->kinds[index] & nano_kind::message) != 0;
  for (uint32_t i = 0; i < header->count; ++i) {
    if (header->items[i] == nullptr) {
      NANOLog("<ERROR> Unable to convert NULL data to an ObjC object");
    } else if (!messages) {
      NANOLog("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s", "(element)");
    } else {
      infos.push_back(static_cast<const NANOMessageInfo*>(header->items[i]));
    }
  }
  return infos;
}

void NANOMessageSetMessageArray(const NANOMessageBase& message, int32_t index,
                                const std::vector<const NANOMessageBase*>& elements) {
  // Each element must have an info and the field's message type; the first element that does not
  // clears the whole field, including elements already copied.
  NANOMessageInfo* info = infoFor(message, "SetArray");
  if (info == nullptr) {
    return;
  }
  NANOArrayHeader* header = arrayHeader(info, index);
  if (header == nullptr || !prepareElements(message, info, index, header, elements.size())) {
    return;
  }
  uint32_t kind = info->kinds[index];
  const NANOMessageSchema* expected = info->schema->fields[index].message;
  for (size_t i = 0; i < elements.size(); ++i) {
    const NANOMessageBase* element = elements[i];
    const char* type = element != nullptr ? element->messageID() : "(null)";
    bool fitsField = (kind & nano_kind::message) != 0 && element != nullptr && element->messageInfo() != nullptr &&
                     std::strcmp(type, expected->name) == 0;
    if (!fitsField) {
      NANOLog(invalidObjectText(kind), type);
      message.deallocMessageFieldFn()(info, index);
      return;
    }
    // The slot starts null from prepareElements, so the copy function allocates a fresh info there
    // and frees nothing.
    auto** slot = reinterpret_cast<NANOMessageInfo**>(&header->items[i]);
    if (!element->copyMessageInfoFn()(slot, element->messageInfo())) {
      message.deallocMessageFieldFn()(info, index);
      return;
    }
  }
  header->cursor = header->count;
}
