/*
 * Test helpers around the wire coder: callbacks that move the Callbacks message's fields between
 * the coder and a CallbackContent, encode and decode wrappers, and hex conversion for expected
 * bytes. The wrappers run over memory streams and over streams with a read or write function of
 * their own. bind_for_decoding or bind_for_encoding must run on a Callbacks message before it is
 * decoded or encoded, since together they install the functions and the shared content pointer.
 * Each wrapper turns failure into an empty result or the coder's error text.
 */
#include "TestMessages.h"

#include <cstdint>
#include <cstring>

namespace pbtest {

namespace {

// Sizes the string to every byte the stream still holds and reads them in one call, so the stream
// handed to the callback must hold exactly the field's content; on a failed read the string keeps
// its zero-filled size and false goes back to the coder.
bool read_text(pb_input_stream* stream, std::string* out) {
  out->assign(static_cast<size_t>(stream->bytes_left), '\0');
  return pb_stream_read(stream, reinterpret_cast<uint8_t*>(out->data()), out->size());
}

// has_text is set before reading, so a field that arrives but fails to read still counts as
// present.
bool decode_text(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  auto* content = static_cast<CallbackContent*>(*arg);
  content->has_text = true;
  return read_text(stream, &content->text);
}

// Reads one varint per call as 64 bits and appends it as signed; a negative value sent as ten
// bytes, such as -1 as 0xFFFFFFFFFFFFFFFF, comes back as -1 through the cast.
bool decode_numbers(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  uint64_t value;
  if (!pb_read_varint64(stream, &value)) {
    return false;
  }
  static_cast<CallbackContent*>(*arg)->numbers.push_back(static_cast<int64_t>(value));
  return true;
}

bool decode_unsigned_numbers(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  uint64_t value;
  if (!pb_read_varint64(stream, &value)) {
    return false;
  }
  static_cast<CallbackContent*>(*arg)->unsigned_numbers.push_back(value);
  return true;
}

// emplace_back appends an empty string first and read_text fills it in place, so a failed read
// still leaves an entry behind.
bool decode_texts(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  auto* content = static_cast<CallbackContent*>(*arg);
  return read_text(stream, &content->texts.emplace_back());
}

// Decodes each element into a fresh zeroed Inner and appends a copy only once the whole submessage
// has decoded.
bool decode_items(pb_input_stream* stream, const pb_field_descriptor*, void** arg) {
  Inner inner{};
  if (!pb_decode_message(stream, Inner_fields, &inner)) {
    return false;
  }
  static_cast<CallbackContent*>(*arg)->items.push_back(inner);
  return true;
}

// Writes the key of `field`, then the length-prefixed bytes; && stops at the first failure.
bool write_text(pb_output_stream* stream, const pb_field_descriptor* field, const std::string& text) {
  return pb_write_field_tag(stream, field) &&
         pb_write_length_delimited(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An absent text writes nothing and still succeeds; an empty but present text writes the key and a
// zero length.
bool encode_text(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  auto* content = static_cast<const CallbackContent*>(*arg);
  return !content->has_text || write_text(stream, field, content->text);
}

// Writes one key and one varint per value, never packed; the cast to uint64_t turns -1 into a
// ten-byte varint.
bool encode_numbers(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  for (int64_t value : static_cast<const CallbackContent*>(*arg)->numbers) {
    if (!pb_write_field_tag(stream, field) || !pb_write_varint(stream, static_cast<uint64_t>(value))) {
      return false;
    }
  }
  return true;
}

bool encode_unsigned_numbers(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  for (uint64_t value : static_cast<const CallbackContent*>(*arg)->unsigned_numbers) {
    if (!pb_write_field_tag(stream, field) || !pb_write_varint(stream, value)) {
      return false;
    }
  }
  return true;
}

bool encode_texts(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  for (const std::string& text : static_cast<const CallbackContent*>(*arg)->texts) {
    if (!write_text(stream, field, text)) {
      return false;
    }
  }
  return true;
}

// Each item gets its own key followed by a length-prefixed Inner.
bool encode_items(pb_output_stream* stream, const pb_field_descriptor* field, void* const* arg) {
  for (const Inner& inner : static_cast<const CallbackContent*>(*arg)->items) {
    if (!pb_write_field_tag(stream, field) || !pb_write_submessage(stream, Inner_fields, &inner)) {
      return false;
    }
  }
  return true;
}

// Returns -1 for any character that is not a hex digit, which from_hex uses to skip separators.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

// arg is set on all five slots to the same content, so each callback finds its own vector in one
// shared object.
void bind_for_decoding(Callbacks* message, CallbackContent* content) {
  message->text.function.decode = decode_text;
  message->numbers.function.decode = decode_numbers;
  message->unsigned_numbers.function.decode = decode_unsigned_numbers;
  message->texts.function.decode = decode_texts;
  message->items.function.decode = decode_items;
  for (pb_callback_slot* slot : {&message->text, &message->numbers, &message->unsigned_numbers, &message->texts,
                                 &message->items}) {
    slot->arg = content;
  }
}

void bind_for_encoding(Callbacks* message, const CallbackContent* content) {
  message->text.function.encode = encode_text;
  message->numbers.function.encode = encode_numbers;
  message->unsigned_numbers.function.encode = encode_unsigned_numbers;
  message->texts.function.encode = encode_texts;
  message->items.function.encode = encode_items;
  for (pb_callback_slot* slot : {&message->text, &message->numbers, &message->unsigned_numbers, &message->texts,
                                 &message->items}) {
    // The slot's arg is non-const; the encode callbacks cast it back to const and only read
    // through it.
    slot->arg = const_cast<CallbackContent*>(content);
  }
}

// The first pass runs on a zero-initialized stream, and its bytes_written becomes the buffer's
// size; the second pass writes into that buffer. An error in either pass empties the result.
std::vector<uint8_t> encode(const pb_field_descriptor* table, const void* message, std::string* error) {
  pb_output_stream counter{};
  if (!pb_encode_message(&counter, table, message)) {
    if (error != nullptr) {
      *error = pb_error_text(&counter);
    }
    return {};
  }
  std::vector<uint8_t> bytes(counter.bytes_written);
  pb_output_stream stream = pb_output_stream_for_buffer(bytes.data(), bytes.size());
  if (!pb_encode_message(&stream, table, message)) {
    if (error != nullptr) {
      *error = pb_error_text(&stream);
    }
    return {};
  }
  // Trims the buffer in case the second pass wrote fewer bytes than the first counted.
  bytes.resize(stream.bytes_written);
  return bytes;
}

namespace {
// The stream's state is the target vector; every write appends and never fails.
bool append_to_vector(pb_output_stream* stream, const uint8_t* source, size_t count) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(stream->state);
  bytes->insert(bytes->end(), source, source + count);
  return true;
}
} // namespace

std::vector<uint8_t> encode_through_writer(const pb_field_descriptor* table, const void* message,
                                           std::string* error) {
  std::vector<uint8_t> bytes;
  pb_output_stream stream{};
  stream.write = append_to_vector;
  stream.state = &bytes;
  // SIZE_MAX as max_size leaves the writer stream with no practical cap.
  stream.max_size = SIZE_MAX;
  if (!pb_encode_message(&stream, table, message)) {
    if (error != nullptr) {
      *error = pb_error_text(&stream);
    }
    return {};
  }
  return bytes;
}

// Sizes the buffer from pb_encoded_message_size plus `spare` and fills it with 0xee. It returns
// empty unless the encoder wrote exactly the predicted size; e.g. size 7 and spare 5 give a
// 12-byte buffer, cut back to 7.
std::vector<uint8_t> encode_with_room(const pb_field_descriptor* table, const void* message, size_t spare) {
  size_t size = 0;
  if (!pb_encoded_message_size(&size, table, message)) {
    return {};
  }
  std::vector<uint8_t> bytes(size + spare, 0xee);
  pb_output_stream stream = pb_output_stream_for_buffer(bytes.data(), bytes.size());
  if (!pb_encode_message(&stream, table, message) || stream.bytes_written != size) {
    return {};
  }
  bytes.resize(size);
  return bytes;
}

namespace {
// bytes_left is reported even when decoding fails, so tests can see where the decoder stopped.
std::string decode_from(pb_input_stream* stream, const pb_field_descriptor* table, void* message,
                        uint64_t* bytes_left) {
  bool ok = pb_decode_message(stream, table, message);
  if (bytes_left != nullptr) {
    *bytes_left = stream->bytes_left;
  }
  return ok ? std::string() : std::string(pb_error_text(stream));
}
} // namespace

std::string decode(const pb_field_descriptor* table, void* message, const std::vector<uint8_t>& bytes,
                   uint64_t* bytes_left) {
  pb_input_stream stream = pb_input_stream_for_buffer(bytes.data(), bytes.size());
  return decode_from(&stream, table, message, bytes_left);
}

// Copies the string's bytes into a vector; this overload offers no bytes_left.
std::string decode(const pb_field_descriptor* table, void* message, const std::string& bytes) {
  return decode(table, message, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

namespace {
// state points at the caller's cursor, and each read moves it on by count; a null destination
// skips bytes without copying. The only bound is the bytes_left that decode_through_reader sets to
// the buffer's size.
bool read_from_cursor(pb_input_stream* stream, uint8_t* destination, size_t count) {
  auto*& cursor = *static_cast<const uint8_t**>(stream->state);
  if (destination != nullptr) {
    std::memcpy(destination, cursor, count);
  }
  cursor += count;
  return true;
}
} // namespace

std::string decode_through_reader(const pb_field_descriptor* table, void* message, const std::vector<uint8_t>& bytes,
                                  uint64_t* bytes_left) {
  const uint8_t* cursor = bytes.data();
  pb_input_stream stream{};
  stream.read = read_from_cursor;
  stream.state = &cursor;
  stream.bytes_left = bytes.size();
  return decode_from(&stream, table, message, bytes_left);
}

// Two lowercase digits per byte, high nibble first: 0x3a gives "3a".
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::string to_hex(const std::string& bytes) {
  return to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Skips every non-hex character and pairs the rest; e.g. "08 96 01" gives 0x08, 0x96, 0x01, and a
// final unpaired digit is dropped.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : hex) {
    int digit = hex_digit(c);
    if (digit < 0) {
      continue; // spaces group the bytes for reading
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

} // namespace pbtest
