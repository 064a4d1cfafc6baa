// Input: a batch-upload answer body as the collection service would send it. The answer decoder must give
// an answer or an error, never crash or leak; whatever decodes must re-encode to bytes that decode to the
// same encoding again.
#include "VudavoDizuVuzorored/protobuf/WireCoder.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXEncode.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMessages.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXServerAnswerDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

std::vector<uint8_t> reencode(const uint8_t* data, size_t size, bool* decoded) {
  VDZLGXServerAnswer answer{};
  pb_input_stream stream = pb_input_stream_for_buffer(data, size);
  *decoded = pb_decode_message(&stream, VDZLGXServerAnswer_fields, &answer);
  std::vector<uint8_t> bytes;
  if (*decoded) {
    bytes = VDZLGXEncodeMessage(VDZLGXServerAnswer_fields, &answer, 1006);
  }
  pb_free_message(VDZLGXServerAnswer_fields, &answer);
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = VDZLGXDecodeServerAnswer(std::span<const uint8_t>(data, size));
  bool decoded = false;
  std::vector<uint8_t> first = reencode(data, size, &decoded);
  if (decoded != answer.ok()) {
    std::abort(); // the two ways of reading one body disagree
  }
  if (decoded) {
    bool again = false;
    std::vector<uint8_t> second = reencode(first.data(), first.size(), &again);
    if (!again || second != first) {
      std::abort(); // our own encoding does not read back
    }
  }
  return 0;
}
