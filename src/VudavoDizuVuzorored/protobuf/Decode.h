// Decoding messages from the binary encoding, and freeing what decoding allocated.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"
#include "VudavoDizuVuzorored/protobuf/Streams.h"

// Sets every field to its default, decodes, and on failure frees every heap block the attempt allocated.
bool pb_decode_message(pb_input_stream* stream, const pb_field_descriptor* table, void* structure);
// Decodes over the structure as it stands: no defaults, and nothing freed on failure.
bool pb_decode_message_fields(pb_input_stream* stream, const pb_field_descriptor* table, void* structure);
// A message preceded by its varint length.
bool pb_decode_length_prefixed(pb_input_stream* stream, const pb_field_descriptor* table, void* structure);
bool pb_decode_length_prefixed_fields(pb_input_stream* stream, const pb_field_descriptor* table, void* structure);
// A message ended by a zero byte: a key of 0 already ends a message cleanly.
bool pb_decode_message_zero_terminated(pb_input_stream* stream, const pb_field_descriptor* table, void* structure);

// Sets every field to its default value; callback slots keep what the caller put there.
void pb_set_message_defaults(const pb_field_descriptor* table, void* structure);

// Frees every heap block that decoding put into the structure, setting those pointers to none and the allocated
// counts to 0. A structure of none is accepted.
void pb_free_message(const pb_field_descriptor* table, void* structure);
