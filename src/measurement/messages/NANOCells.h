// Value cells of a message info and the string, bytes and repeated-field callbacks the per-message codec
// hands to the wire coder.
//
// Cells: every scalar lives in a separately allocated cell (8 bytes; a float 4), every string and bytes value
// in a byte header whose bytes are a separate block, every repeated field in an array header whose element
// array holds one pointer per element. All are allocated with calloc and freed with free.
#pragma once

#include "VudavoDizuVuzorored/protobuf/Streams.h"
#include "measurement/messages/NANOMessageInfo.h"
#include "platform/foundation/Value.h"

#include <cstddef>
#include <cstdint>

// Largest string or bytes value a decode accepts.
inline constexpr size_t NANOMaxDecodedBytes = 1048576;

// Allocate the cell on first use, then store. All answer false only when the slot address is missing.
bool NANOCellSetBool(void** slot, bool value);
bool NANOCellSetUInt32(void** slot, uint32_t value);
bool NANOCellSetUInt64(void** slot, uint64_t value);
bool NANOCellSetFloat(void** slot, float value);
bool NANOCellSetDouble(void** slot, double value);
// Allocate the byte header on first use, free the bytes it held, store a terminated copy.
bool NANOCellSetString(void** slot, const uint8_t* bytes, size_t length);
bool NANOCellSetBytes(void** slot, const uint8_t* bytes, size_t length);
// Free the block the header points to (the element-pointer array, not the elements; or the bytes) and zero it.
void NANOCellFreeArray(NANOArrayHeader* header);
void NANOCellFreeArray(NANOByteHeader* header);
void NANOCellFreeString(NANOByteHeader* header);
// Fill a header from a platform value: none answers true and leaves the header as it is, a value of another
// kind answers false.
bool NANOStringFromObject(const platform::Value* object, NANOByteHeader* header);
bool NANOBytesFromObject(const platform::Value* object, NANOByteHeader* header);

// Reading a cell.
bool NANOCellBool(const void* cell);
uint64_t NANOCellUInt64(const void* cell);
float NANOCellFloat(const void* cell);
double NANOCellDouble(const void* cell);

// Decode callbacks. The argument of a single string or bytes field addresses the field's value slot; that of
// a repeated field is the field's array header. Repeated fields decode in two passes: while the header has no
// element array the elements are only counted, afterwards each is stored at the fill cursor.
bool NANODecodeString(pb_input_stream* stream, const pb_field_descriptor* field, void** arg);
bool NANODecodeBytes(pb_input_stream* stream, const pb_field_descriptor* field, void** arg);
bool NANODecodeRepeatedString(pb_input_stream* stream, const pb_field_descriptor* field, void** arg);
bool NANODecodeRepeatedBytes(pb_input_stream* stream, const pb_field_descriptor* field, void** arg);
bool NANODecodeRepeatedVarint(pb_input_stream* stream, const pb_field_descriptor* field, void** arg);

// Encode callbacks: the argument is the byte header or the array header. Repeated fields are never packed.
bool NANOEncodeString(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg);
bool NANOEncodeBytes(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg);
bool NANOEncodeRepeatedString(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg);
bool NANOEncodeRepeatedBytes(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg);
bool NANOEncodeRepeatedVarint(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg);

// Encodes a coding structure into a buffer of exactly its size, which the caller frees with free. Answers the
// length, or -1 with *out set to none. An empty encoding answers 0 with a (1-byte) buffer all the same.
int32_t NANOEncodeMessageToBuffer(const pb_field_descriptor* table, const void* coding, uint8_t** out);
