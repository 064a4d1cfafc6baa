// Counts the process's heap calls: encoding makes none, and decoding arrays grows them geometrically.
#include "TestMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

extern "C" {
// glibc's own allocator entry points; the overrides below forward to them, so the counting
// wrappers never call themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {
// Counting is off by default, so heap calls the test framework makes outside a measured block are
// not counted.
std::atomic<bool> counting{false};
std::atomic<size_t> heap_calls{0};
void count_call() {
  // Relaxed ordering is enough here, since only the count is wanted and no other data is published
  // alongside it.
  if (counting.load(std::memory_order_relaxed)) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
  }
}
} // namespace

extern "C" {
// Defining malloc, calloc and realloc under these names routes every heap call in the process
// through count_call.
void* malloc(size_t size) {
  count_call();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  count_call();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  count_call();
  return __libc_realloc(block, size);
}
// free is not counted: the tests measure how often memory is obtained, not how often it is
// released.
void free(void* block) { __libc_free(block); }
}

namespace pbtest {
namespace {

// Resets the count, runs work with counting on, and returns how many malloc, calloc and realloc
// calls happened; calls made on other threads in that window count too.
template <typename Work>
size_t heap_calls_of(Work&& work) {
  heap_calls = 0;
  counting = true;
  work();
  counting = false;
  return heap_calls;
}

// Encodes in two passes into a buffer the caller already has.
bool encode_into(std::vector<uint8_t>& buffer, const pb_field_descriptor* table, const void* message) {
  size_t size = 0;
  // Sizing first lets a buffer that is too small fail before any byte is written; the second pass
  // must then write exactly the size it measured.
  if (!pb_encoded_message_size(&size, table, message) || size > buffer.size()) {
    return false;
  }
  pb_output_stream stream = pb_output_stream_for_buffer(buffer.data(), size);
  return pb_encode_message(&stream, table, message) && stream.bytes_written == size;
}

TEST(ProtobufAllocation, EncodingNeverAllocates) {
  Allocated allocated{};
  ASSERT_EQ(decode(Allocated_fields, &allocated,
                   from_hex("0a 03 010203  12 03 010203  1a 04 0801 1200  22 01 61  2a 01 62  2a 01 63  32 01 ff"
                            "  3a 02 0807  40 05  4a 02 6869")),
            "");
  Node tree{};
  ASSERT_EQ(decode(Node_fields, &tree, from_hex("08 01 12 06 08 02 12 02 08 03 12 00")), "");
  Arrays arrays{};
  // Only the counts are set and the array contents stay zero, which is enough to measure
  // allocation while encoding.
  arrays.i32_count = 4, arrays.s64_count = 2, arrays.str_count = 1, arrays.inner_count = 3;
  CallbackContent content;
  content.has_text = true, content.text = "text", content.numbers = {1, -1}, content.texts = {"a", "b"};
  content.items.resize(2);
  Callbacks callbacks{};
  // Binding and the vectors above are set up before measuring, so their own allocations stay out
  // of the count.
  bind_for_encoding(&callbacks, &content);

  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(heap_calls_of([&] {
              EXPECT_TRUE(encode_into(buffer, Allocated_fields, &allocated));
              EXPECT_TRUE(encode_into(buffer, Node_fields, &tree));
              EXPECT_TRUE(encode_into(buffer, Arrays_fields, &arrays));
              EXPECT_TRUE(encode_into(buffer, Callbacks_fields, &callbacks));
            }),
            0u);
  pb_free_message(Allocated_fields, &allocated);
  pb_free_message(Node_fields, &tree);
}

TEST(ProtobufAllocation, DecodingInlineMessagesNeverAllocates) {
  std::vector<uint8_t> input = from_hex("08 01 10 ffffffffffffffffff01 72 03 616263 8201 04 0801 1200");
  Implicit message{};
  EXPECT_EQ(heap_calls_of([&] { EXPECT_EQ(decode(Implicit_fields, &message, input), ""); }), 0u);
}

TEST(ProtobufAllocation, ArraysGrowGeometricallyNotOneElementAtATime) {
  constexpr size_t n = 100000;
  // For n = 100000, log2 is about 16.6, truncated to 16, so the bound is 2 * 16 + 4 = 36 calls.
  // That leaves room for one reallocation per doubling plus slack, far below the 100000 a
  // one-element-at-a-time array would need.
  const size_t bound = 2 * static_cast<size_t>(std::log2(n)) + 4;
  // Each element is repeated n times back to back; the sum of ids_count and items_count below lets
  // the three forms fill either array.
  for (const char* element : {"10 01", "12 01 01", "1a 00"}) {
    SCOPED_TRACE(element);
    std::vector<uint8_t> one = from_hex(element), input;
    for (size_t i = 0; i < n; ++i) {
      input.insert(input.end(), one.begin(), one.end());
    }
    Allocated message{};
    size_t calls = heap_calls_of([&] {
      pb_input_stream stream = pb_input_stream_for_buffer(input.data(), input.size());
      EXPECT_TRUE(pb_decode_message(&stream, Allocated_fields, &message));
    });
    EXPECT_EQ(message.ids_count + message.items_count, n);
    EXPECT_LE(calls, bound);
    pb_free_message(Allocated_fields, &message);
  }
}

} // namespace
} // namespace pbtest
