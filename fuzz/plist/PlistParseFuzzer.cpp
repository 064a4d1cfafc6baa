// The property-list reader on arbitrary bytes: it must answer a Value or an Error, never crash, hang or
// exhaust memory. Seeds: fuzz/corpus/plist_parse/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/resources/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = platform::resources::parsePropertyList(bytes);
  if (value.ok()) (void)value->description();
  return 0;
}
