// Encoding messages into the binary encoding. Encoding never allocates: sizes come from counting passes.
//
// The usual two passes: run pb_encode_message over an all-zero pb_output_stream (a counting stream) and take
// its bytes_written as the size, allocate exactly that, then encode into pb_output_stream_for_buffer.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"
#include "VudavoDizuVuzorored/protobuf/Streams.h"

bool pb_encode_message(pb_output_stream* stream, const pb_field_descriptor* table, const void* structure);
// The message's varint length, then the message, as inside a parent (the length-prefixed encoding).
bool pb_write_submessage(pb_output_stream* stream, const pb_field_descriptor* table, const void* structure);
// The message followed by one zero byte.
bool pb_encode_message_zero_terminated(pb_output_stream* stream, const pb_field_descriptor* table,
                                       const void* structure);
// The exact number of bytes pb_encode_message writes.
bool pb_encoded_message_size(size_t* size, const pb_field_descriptor* table, const void* structure);
