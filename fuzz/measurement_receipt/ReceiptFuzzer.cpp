// Input: the bytes of a store receipt file. Whatever they are, scanning them for purchase records and for
// the original application version must stay inside the bytes and end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "measurement/purchases/MSRPurchaseItemFilter.h"
#include "measurement/purchases/MSRReceiptReader.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto items = MSRReceiptParsePurchaseItems(bytes)) {
    for (const auto& item : *items) (void)MSRFilterPurchaseItems(*items, item.productID, std::nullopt);
  }
  for (std::size_t offset = 0; offset < size; ++offset) {
    (void)MSRReceiptMatchPattern(MSRReceiptOriginalVersionPattern(), bytes, static_cast<std::int64_t>(offset));
  }
  return 0;
}
