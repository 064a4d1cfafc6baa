// What the general decoder (Decode.cpp) and its fast path (FastDecode.cpp) share: the general decoding of one
// field, which the fast path hands every shape it has no handler of its own for; the growth of allocated
// arrays; and the freeing of one field (internal to the coder).
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldIterator.h"
#include "VudavoDizuVuzorored/protobuf/Streams.h"

#include <algorithm>
#include <cstdlib>

namespace pb_detail {

// Decodes one value (or one packed run) of the iterator's field, whose key was just read. `count` is the
// element count of a repeated field: its companion, or the pending count of a fixed-count array.
bool decode_field(pb_input_stream* stream, uint8_t wire_type, const pb_field_iterator& iter, uint32_t* count);

// Elements an allocated array block holds room for.
size_t array_capacity(void* array, size_t element_size);
// Makes room for element `count` of an allocated array whose values arrive one key each (unpacked), the key of
// this one just read; the array then holds at least count + 1 elements.
bool reserve_unpacked_element(pb_input_stream* stream, uint8_t wire_type, const pb_field_descriptor* field,
                              void* storage, uint32_t count);

void free_extensions(const pb_field_iterator& placeholder);

// Frees the heap blocks one field holds, setting its pointers to none and its allocated count to 0.
// `free_values(field, values, count)` frees what `count` consecutive submessage values hold.
template <typename FreeValues>
void free_field_with(const pb_field_iterator& iter, FreeValues&& free_values) {
  const pb_field_descriptor* field = iter.current;
  uint8_t repetition = pb_type::repetition(field->type);
  uint8_t allocation = pb_type::allocation(field->type);
  uint8_t logical = pb_type::logical(field->type);
  auto* count = static_cast<uint32_t*>(iter.companion);
  if (repetition == pb_type::oneof && (count == nullptr || *count != field->field_number)) {
    return;
  }
  if (allocation == pb_type::callback || allocation == pb_type::invalid_allocation) {
    return;
  }
  if (logical == pb_type::extension) {
    free_extensions(iter);
    return;
  }
  bool repeated = repetition == pb_type::repeated;
  // Only a repeated field's companion is a count; an optional field's is a one-byte has-flag.
  uint32_t elements = repeated && count != nullptr ? *count : 0;
  if (allocation != pb_type::allocated) {
    if (logical == pb_type::submessage) {
      free_values(field, iter.storage,
                  !repeated ? 1 : count != nullptr ? std::min(elements, field->array_size) : field->array_size);
    }
    return;
  }
  void*& block = *static_cast<void**>(iter.storage);
  if (logical == pb_type::submessage && block != nullptr) {
    free_values(field, block, repeated ? elements : 1);
  }
  if (repeated) {
    if ((logical == pb_type::string || logical == pb_type::bytes) && block != nullptr) {
      auto** values = static_cast<void**>(block);
      for (uint32_t i = 0; i < elements; ++i) {
        std::free(values[i]);
        values[i] = nullptr;
      }
    }
    if (count != nullptr) {
      *count = 0;
    }
  }
  std::free(block);
  block = nullptr;
}

// The fast paths, over plans (FieldPlans.h), for messages whose tables have no callbacks, extensions, required
// fields or fixed-count arrays. Decoding answers `declined` when it has no plan and `failed` when it met
// anything it leaves to the general decoder, errors included: the structure then holds what it decoded so
// far, which pb_free_message frees. It never sets the stream's error.
enum class FastDecode { decoded, failed, declined };
FastDecode decode_message_fast(pb_input_stream* stream, const pb_field_descriptor* table, void* structure);
// False when it has no plan, having freed nothing.
bool free_message_fast(const pb_field_descriptor* table, void* structure);

} // namespace pb_detail
