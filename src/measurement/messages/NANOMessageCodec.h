// The codec functions every measurement message has, written once over the message's schema: create, free,
// free one field, deep copy, decode (two passes: count the elements of every repeated field, allocate each
// element array once at its size, store) and encode (sized by a counting pass, allocated once).
//
// The functions named after each message (NANOAudienceInit, NANOMeasurementBundleDecode, ...) are these, bound
// to the message's schema (NANOMessages.h).
#pragma once

#include "VudavoDizuVuzorored/protobuf/Streams.h"
#include "measurement/messages/NANOMessageInfo.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Fills a zeroed info: values array, kinds, name, an empty header for every repeated field.
bool NANOMessageInit(const NANOMessageSchema& schema, NANOMessageInfo* info);
// Frees the info with everything it owns, the info itself included.
bool NANOMessageDealloc(NANOMessageInfo* info);
// Frees one field; a repeated field keeps its header, emptied.
bool NANOMessageDeallocField(NANOMessageInfo* info, int32_t index);
// Replaces *destination with a deep copy of source.
bool NANOMessageCopy(NANOMessageInfo** destination, const NANOMessageInfo* source);
// Decodes the bytes into an initialised info. On failure the info holds what was stored so far; the caller
// frees it.
bool NANOMessageDecode(const uint8_t* bytes, size_t length, NANOMessageInfo* info);
// Encodes into a newly allocated buffer (freed by the caller with free): the length, or -1.
int32_t NANOMessageEncode(const NANOMessageInfo* info, uint8_t** out);
// The encoded bytes, or nothing when encoding fails.
std::optional<std::vector<uint8_t>> NANOMessageEncodedBytes(const NANOMessageInfo* info);

// Internal steps, exposed for the per-message names and for tests.
bool NANOMessageAllocArrays(NANOMessageInfo* info);
bool NANOMessageSetDecoders(NANOMessageInfo* info, void* coding);
void NANOMessageStoreDecoded(const void* coding, NANOMessageInfo* info);
bool NANOMessageFillEncoder(const NANOMessageInfo* info, void* coding);
bool NANOMessageDecodeElement(const NANOMessageSchema& schema, pb_input_stream* stream, void** arg);
bool NANOMessageEncodeElements(const NANOMessageSchema& schema, pb_output_stream* stream,
                               const pb_field_descriptor* field, void* const* arg);

// The wire coder's callbacks for repeated fields whose elements are the message of `Schema`.
template <const NANOMessageSchema* Schema>
bool NANODecodeElementOf(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  return NANOMessageDecodeElement(*Schema, stream, arg);
}
template <const NANOMessageSchema* Schema>
bool NANOEncodeElementsOf(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  return NANOMessageEncodeElements(*Schema, stream, field, arg);
}
