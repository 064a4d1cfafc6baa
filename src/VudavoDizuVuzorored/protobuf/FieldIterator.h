// Walks a descriptor table over a structure, resolving each field's storage and companion addresses from the
// table's relative offsets.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldDescriptor.h"

struct pb_field_iterator {
  const pb_field_descriptor* start;
  const pb_field_descriptor* current;
  uint32_t required_index; // index of the current field among the table's required fields
  void* structure;         // none: the iterator has no storage addresses
  void* storage;           // the current field's storage
  void* companion;         // its presence flag, count or oneof selector; none without one
  size_t storage_offset;   // of the current field from the structure's start
};

// False for a table whose first field number is 0 (the iterator still points at it).
bool pb_iter_first_field(pb_field_iterator* iter, const pb_field_descriptor* table, void* structure);
// False when it wraps back to the first field.
inline bool pb_iter_next_field(pb_field_iterator* iter);
// Searches once round the table from the current field, skipping extension placeholders.
inline bool pb_iter_find_tag(pb_field_iterator* iter, uint32_t field_number);
// Positions the iterator on the table's extension placeholder, if it has one.
bool pb_iter_find_extension_placeholder(pb_field_iterator* iter);
// Positions an iterator on an extension's own field (a record without custom functions), with the value's
// storage as the record gives it; false when the record has no field or no storage.
bool pb_extension_field_iterator(pb_field_iterator* iter, pb_extension_record* extension);

// Stepping is on every decoder's hot path, so it is defined here to be inlined.
inline bool pb_iter_next_field(pb_field_iterator* iter) {
  const pb_field_descriptor* previous = iter->current;
  if (previous->field_number == 0) {
    return false; // empty table
  }
  const pb_field_descriptor* next = previous + 1;
  if (next->field_number == 0) {
    pb_iter_first_field(iter, iter->start, iter->structure);
    return false;
  }
  if (pb_type::counts_as_required(previous->type)) {
    ++iter->required_index;
  }
  iter->current = next;
  if (next->data_offset != pb_shares_previous_storage) {
    iter->storage_offset += pb_storage_size(*previous) + next->data_offset;
  }
  if (iter->structure == nullptr) {
    iter->storage = nullptr;
    iter->companion = nullptr;
  } else {
    auto* storage = static_cast<char*>(iter->structure) + iter->storage_offset;
    iter->storage = storage;
    iter->companion = next->size_offset != 0 ? storage + next->size_offset : nullptr;
  }
  return true;
}

inline bool pb_iter_find_tag(pb_field_iterator* iter, uint32_t field_number) {
  const pb_field_descriptor* begin = iter->current;
  do {
    if (iter->current->field_number == field_number &&
        pb_type::logical(iter->current->type) != pb_type::extension) {
      return true;
    }
    pb_iter_next_field(iter);
  } while (iter->current != begin);
  return false;
}
