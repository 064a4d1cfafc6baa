/*
 * Test helpers around the NANO message runtime: look up a generated schema by message name, decode
 * and re-encode bytes, collect diagnostic lines while a DiagnosticCapture lives, decode bytes
 * against the mirror schema, and turn bytes into text or lowercase hex. Only DiagnosticCapture
 * touches shared state, the runtime's single diagnostic sink.
 */
#include "MessagesTestSupport.h"

#include <cstdlib>

#include "support/ProtobufSchema.h"

namespace msgtest {

const NANOMessageSchema* schemaNamed(std::string_view name) {
// Expands to one name comparison per message the list macro passes; the first match wins, and
// unknown names fall through to nullptr.
#define NANO_TEST_SCHEMA(Name) \
  if (name == #Name) {         \
    return &NANO##Name##Schema;  \
  }
  NANO_MEASUREMENT_MESSAGES(NANO_TEST_SCHEMA)
#undef NANO_TEST_SCHEMA
  return nullptr;
}

std::optional<Bytes> reencode(const NANOMessageSchema& schema, const Bytes& bytes) {
  auto* info = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
  std::optional<Bytes> result;
  if (NANOMessageInit(schema, info) && NANOMessageDecode(bytes.data(), bytes.size(), info)) {
    uint8_t* out = nullptr;
    int32_t length = NANOMessageEncode(info, &out);
    if (length >= 0) {
      result = Bytes(out, out + length);
    }
    std::free(out);
  }
  // Reached on every path, so a failed init or decode still hands the info back to the runtime.
  NANOMessageDealloc(info);
  return result;
}

DiagnosticCapture::DiagnosticCapture() {
  NANOSetDiagnosticSink([this](NANODiagnosticChannel, const std::string& line) { lines_.push_back(line); });
}
DiagnosticCapture::~DiagnosticCapture() {
  NANOSetDiagnosticSink({});
}
bool DiagnosticCapture::contains(std::string_view text) const {
  return count(text) > 0;
}
size_t DiagnosticCapture::count(std::string_view text) const {
  size_t n = 0;
  for (const auto& line : lines_) {
    n += line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

std::optional<std::string> decodeAs(const Bytes& bytes, std::string_view messageName) {
  return testsupport::decodeMessage(std::string(bytes.begin(), bytes.end()),
                                    testsupport::schema::measurement(std::string(messageName)));
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // Byte 0xa7 gives digits[10] = 'a', then digits[7] = '7', so each byte becomes two characters.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

} // namespace msgtest
