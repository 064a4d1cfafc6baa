/*
 * Positions a pb_field_iterator on a table's first field, on its extension placeholder, or on an
 * extension record's one-entry table. The running storage offset becomes absolute storage and
 * companion addresses here and in pb_iter_next_field, which advances the offset field by field, so
 * a walk must start with pb_iter_first_field.
 */
#include "VudavoDizuVuzorored/protobuf/FieldIterator.h"

namespace {

void resolve_addresses(pb_field_iterator* iter) {
  if (iter->structure == nullptr) {
    iter->storage = nullptr;
    iter->companion = nullptr;
    return;
  }
  // The companion is counted from the field's storage, not from the structure's start.
  auto* storage = static_cast<char*>(iter->structure) + iter->storage_offset;
  iter->storage = storage;
  iter->companion = iter->current->size_offset != 0 ? storage + iter->current->size_offset : nullptr;
}

void rewind(pb_field_iterator* iter) {
  iter->current = iter->start;
  iter->required_index = 0;
  iter->storage_offset = iter->start->data_offset;
  resolve_addresses(iter);
}

} // namespace

bool pb_iter_first_field(pb_field_iterator* iter, const pb_field_descriptor* table, void* structure) {
  iter->start = table;
  iter->structure = structure;
  rewind(iter);
  return table->field_number != 0;
}

bool pb_iter_find_extension_placeholder(pb_field_iterator* iter) {
  const pb_field_descriptor* begin = iter->current;
  // pb_iter_next_field wraps to the first field at the end, so this goes once round and stops back
  // at the starting field; an empty table never moves.
  do {
    if (pb_type::logical(iter->current->type) == pb_type::extension && iter->current->field_number != 0) {
      return true;
    }
    pb_iter_next_field(iter);
  } while (iter->current != begin);
  return false;
}

bool pb_extension_field_iterator(pb_field_iterator* iter, pb_extension_record* extension) {
  const auto* field = static_cast<const pb_field_descriptor*>(extension->kind->arg);
  if (field == nullptr || field->field_number == 0) {
    return false;
  }
  bool allocated = pb_type::allocation(field->type) == pb_type::allocated;
  // An allocated extension keeps its value pointer in `destination` itself, so its storage is that
  // word's address.
  void* storage = allocated ? static_cast<void*>(&extension->destination) : extension->destination;
  if (storage == nullptr) {
    return false;
  }
  iter->start = field;
  iter->current = field;
  iter->required_index = 0;
  iter->structure = storage;
  iter->storage = storage;
  iter->storage_offset = 0;
  if (field->size_offset != 0) {
    iter->companion = static_cast<char*>(storage) + field->size_offset;
  } else if (pb_type::repetition(field->type) == pb_type::optional) {
    iter->companion = &extension->found;
  } else {
    iter->companion = nullptr;
  }
  return true;
}
