// Checks a table built by pb_table against its structure with the coder's own iterator: the address the
// iterator resolves for each field's storage and companion must be the member's own address.
#pragma once

#include "VudavoDizuVuzorored/protobuf/FieldIterator.h"
#include "VudavoDizuVuzorored/protobuf/TableBuilder.h"

#include <cstdlib>

// The field number of the first field the iterator places elsewhere than its member, or 0 when all agree.
template <size_t N>
uint32_t pb_first_misplaced_field(const pb_message_table<N>& table) {
  void* structure = std::calloc(1, table.structure_size + 1);
  auto* base = static_cast<char*>(structure);
  uint32_t misplaced = 0;
  size_t visited = 0;
  pb_field_iterator iter;
  for (bool more = pb_iter_first_field(&iter, table, structure); more && misplaced == 0;
       more = pb_iter_next_field(&iter), ++visited) {
    const ptrdiff_t companion_offset = visited < N ? table.companion_offsets[visited] : -1;
    void* companion = companion_offset < 0 ? nullptr : base + companion_offset;
    if (visited >= N || iter.current != &table.fields[visited] ||
        iter.storage != base + table.storage_offsets[visited] || iter.companion != companion) {
      misplaced = iter.current->field_number;
    }
  }
  if (misplaced == 0 && visited != N) {
    misplaced = iter.current->field_number; // the walk ended early or ran past the table
  }
  std::free(structure);
  return misplaced;
}
