// Every table's fields resolve, through the coder's own iterator, to the addresses of their members.
#include "TestMessages.h"
#include "VudavoDizuVuzorored/protobuf/TableLayoutCheck.h"
#include "crash-reporter/reports/DZRReportMessages.h"

#include <gtest/gtest.h>

namespace pbtest {
namespace {

TEST(ProtobufTableLayout, EveryTableResolvesEachFieldToItsMember) {
  EXPECT_EQ(pb_first_misplaced_field(Inner_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Implicit_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Flagged_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Arrays_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Loose_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Choice_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Allocated_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Callbacks_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Required_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Extendable_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(FixedShapes_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Node_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Reading_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Sample_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(Samples_fields), 0u);
  // The crash report payload's tables: its own tests see them only through the bytes they produce. The
  // other subsystems' tables are walked by their own tests.
  EXPECT_EQ(pb_first_misplaced_field(duzeva_dazuvazorir_FilesPayload_File_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(duzeva_dazuvazorir_FilesPayload_fields), 0u);
  EXPECT_EQ(pb_first_misplaced_field(duzeva_dazuvazorir_Report_fields), 0u);
}

// The same, against the members' addresses taken directly, for the shapes whose offsets are least obvious:
// union members sharing storage, companions before and after their fields, and allocated pointers.
TEST(ProtobufTableLayout, IteratorAddressesEqualMemberAddresses) {
  Choice choice{};
  std::vector<std::pair<void*, void*>> expected = {{&choice.number, &choice.which}, {&choice.text, &choice.which},
                                                   {&choice.inner, &choice.which}, {&choice.raw, &choice.which},
                                                   {&choice.zig, &choice.which},   {&choice.after, nullptr}};
  pb_field_iterator iter;
  ASSERT_TRUE(pb_iter_first_field(&iter, Choice_fields, &choice));
  for (auto [storage, companion] : expected) {
    EXPECT_EQ(iter.storage, storage) << iter.current->field_number;
    EXPECT_EQ(iter.companion, companion) << iter.current->field_number;
    pb_iter_next_field(&iter);
  }
  EXPECT_EQ(Choice_fields.fields[1].data_offset, pb_shares_previous_storage);

  Allocated allocated{};
  expected = {{&allocated.blob, nullptr},
              {&allocated.ids, &allocated.ids_count},
              {&allocated.items, &allocated.items_count},
              {&allocated.name, nullptr},
              {&allocated.names, &allocated.names_count},
              {&allocated.blobs, &allocated.blobs_count},
              {&allocated.single, nullptr},
              {&allocated.number, nullptr},
              {&allocated.pick_text, &allocated.pick},
              {&allocated.pick_inner, &allocated.pick}};
  ASSERT_TRUE(pb_iter_first_field(&iter, Allocated_fields, &allocated));
  for (auto [storage, companion] : expected) {
    EXPECT_EQ(iter.storage, storage) << iter.current->field_number;
    EXPECT_EQ(iter.companion, companion) << iter.current->field_number;
    pb_iter_next_field(&iter);
  }
  EXPECT_EQ(Allocated_fields.fields[1].size_offset, -8); // the count precedes its pointer
}

TEST(ProtobufTableLayout, IteratorWalksFindsAndWraps) {
  Required required{};
  pb_field_iterator iter;
  ASSERT_TRUE(pb_iter_first_field(&iter, Required_fields, &required));
  EXPECT_TRUE(pb_iter_next_field(&iter));
  EXPECT_EQ(iter.required_index, 1u); // the second required field
  EXPECT_TRUE(pb_iter_find_tag(&iter, 5));
  EXPECT_EQ(iter.storage, &required.zz);
  EXPECT_TRUE(pb_iter_find_tag(&iter, 1)); // searching goes on round the table
  EXPECT_EQ(iter.storage, &required.id);
  EXPECT_FALSE(pb_iter_find_tag(&iter, 6));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pb_iter_next_field(&iter));
  }
  EXPECT_FALSE(pb_iter_next_field(&iter)); // wrapped back to the first field
  EXPECT_EQ(iter.current->field_number, 1u);

  Extendable extendable{};
  ASSERT_TRUE(pb_iter_first_field(&iter, Extendable_fields, &extendable));
  EXPECT_FALSE(pb_iter_find_tag(&iter, 100)); // the placeholder is no field of its own

  ASSERT_TRUE(pb_iter_first_field(&iter, Inner_fields, nullptr));
  EXPECT_EQ(iter.storage, nullptr);
  EXPECT_TRUE(pb_iter_next_field(&iter));
  EXPECT_EQ(iter.storage, nullptr);

  struct Nothing {
    int unused;
  };
  constexpr auto nothing = pb_empty_table<Nothing>();
  EXPECT_FALSE(pb_iter_first_field(&iter, nothing, nullptr));
}

} // namespace
} // namespace pbtest
