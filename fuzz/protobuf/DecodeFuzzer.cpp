// Input: one byte choosing the message table, then the bytes to decode. The decoder's fast path (memory
// streams) and its general path (any other stream) must agree on the outcome, the error and the content.
// Whatever decodes must re-encode, and decoding that encoding must give the same bytes again; everything
// decoded is freed (leaks fail the run).
#include "TestMessages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace pbtest;

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

// Storage for any one of the test messages, with the callback content and extension records they point to.
struct Slot {
  alignas(std::max_align_t) unsigned char message[1024];
  CallbackContent content;
  ExtensionList extensions;
};

struct Target {
  const pb_field_descriptor* table;
  size_t size;
};

const Target targets[] = {
    {Implicit_fields, sizeof(Implicit)},     {Flagged_fields, sizeof(Flagged)},
    {Arrays_fields, sizeof(Arrays)},         {Loose_fields, sizeof(Loose)},
    {Choice_fields, sizeof(Choice)},         {Allocated_fields, sizeof(Allocated)},
    {Callbacks_fields, sizeof(Callbacks)},   {Required_fields, sizeof(Required)},
    {Extendable_fields, sizeof(Extendable)}, {FixedShapes_fields, sizeof(FixedShapes)},
    {Node_fields, sizeof(Node)},             {Samples_fields, sizeof(Samples)},
};

void prepare(const Target& target, Slot* slot, bool for_encoding) {
  if (target.table == Callbacks_fields.data()) {
    auto* callbacks = reinterpret_cast<Callbacks*>(slot->message);
    if (for_encoding) {
      bind_for_encoding(callbacks, &slot->content);
    } else {
      bind_for_decoding(callbacks, &slot->content);
    }
  } else if (target.table == Extendable_fields.data()) {
    reinterpret_cast<Extendable*>(slot->message)->extensions = &slot->extensions.number;
  }
}

// Decodes from memory, or through a stream with a read function of its own (the general path): the error
// text on failure, else an empty string.
std::string decode_into(const Target& target, Slot* slot, const std::vector<uint8_t>& bytes, uint64_t* bytes_left,
                        bool through_reader = false) {
  std::memset(slot->message, 0xA5, sizeof(slot->message)); // decoding must not rely on zeroed memory
  std::memset(slot->message, 0, sizeof(pb_callback_slot) * 5);
  prepare(target, slot, false);
  std::string error = through_reader ? decode_through_reader(target.table, slot->message, bytes, bytes_left)
                                     : decode(target.table, slot->message, bytes, bytes_left);
  if (error == "(none)") {
    __builtin_trap(); // every failure says why (pb_error_text's stand-in for no message)
  }
  return error;
}

std::vector<uint8_t> encode_from(const Target& target, Slot* slot) {
  prepare(target, slot, true);
  std::string error;
  std::vector<uint8_t> bytes = encode(target.table, slot->message, &error);
  if (!error.empty()) {
    __builtin_trap(); // a decoded message always encodes
  }
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const Target& target = targets[data[0] % (sizeof(targets) / sizeof(targets[0]))];
  std::vector<uint8_t> input(data + 1, data + size);
  auto* first = new Slot;
  uint64_t left = 0;
  std::string error = decode_into(target, first, input, &left);
  auto* general = new Slot;
  uint64_t general_left = 0;
  // Where a failed decode leaves the stream is not defined (memory streams may stop earlier), so only
  // successes compare the bytes left unread.
  if (decode_into(target, general, input, &general_left, true) != error || (error.empty() && left != general_left)) {
    __builtin_trap(); // the fast path and the general path disagree
  }
  if (error.empty()) {
    std::vector<uint8_t> encoded = encode_from(target, first);
    if (encode_from(target, general) != encoded) {
      __builtin_trap(); // ... on the content
    }
    auto* second = new Slot;
    if (!decode_into(target, second, encoded, &left).empty()) {
      __builtin_trap();
    }
    if (encode_from(target, second) != encoded) {
      __builtin_trap(); // decoding and encoding again changes nothing
    }
    pb_free_message(target.table, second->message);
    delete second;
  }
  pb_free_message(target.table, general->message);
  delete general;
  pb_free_message(target.table, first->message);
  delete first;
  return 0;
}
