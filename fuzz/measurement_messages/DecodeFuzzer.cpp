// Input: one byte choosing the message (a measurement configuration or an event-editing program), then the
// bytes to decode. Whatever decodes must re-encode, and decoding that encoding must give the same bytes
// again; everything decoded is freed (leaks fail the run).
#include "measurement/messages/MSRPBMessages.h"
#include "measurement/messages/NANODiagnostics.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

template <class Message>
void check(const uint8_t* data, size_t size) {
  auto message = Message::initWithBuffer(data, size);
  if (!message) {
    return;
  }
  std::optional<std::vector<uint8_t>> bytes = message->protoBuffer();
  if (!bytes) {
    std::abort(); // a decoded message always encodes
  }
  auto again = Message::initWithBuffer(*bytes);
  if (!again || again->protoBuffer() != bytes) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    NANOSetDiagnosticSink([](NANODiagnosticChannel, const std::string&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) {
    return 0;
  }
  if (data[0] % 2 == 0) {
    check<MSRPBMeasurementConfig>(data + 1, size - 1);
  } else {
    check<MSRPBProgram>(data + 1, size - 1);
  }
  return 0;
}
