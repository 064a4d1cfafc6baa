// Encodes an upload message in two passes: a counting pass sizes one buffer, the second fills it.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"

#include <cstdint>
#include <vector>

// The message's bytes. A failing pass is logged (level 4, the given code) with the stream's error and gives
// what was written before the failure: nothing when the counting pass fails.
std::vector<uint8_t> VDZLGXEncodeMessage(const pb_field_descriptor* table, const void* message, long logCode);

// A heap block holding a copy of the bytes, for the allocated bytes fields; pb_free_message releases it.
pb_bytes_block* VDZLGXBytesBlock(const void* bytes, size_t length);
