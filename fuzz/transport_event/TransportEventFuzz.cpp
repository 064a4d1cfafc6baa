// Reads arbitrary bytes as an archived event file, as the storage does when it batches or sweeps its
// folder, and the same bytes as a stored file or batch folder name. Whatever decodes must archive again
// and come back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORArchive.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORFlatFileStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = VDZCORUnarchiveData(kVDZCOREventClassName, bytes);
  if (decoded.ok()) {
    auto event = std::dynamic_pointer_cast<VDZCOREvent>(*decoded);
    if (!event) std::abort();
    auto again = VDZCORArchiveObject(*event, {});
    if (again.ok()) {
      auto back = VDZCORUnarchiveData(kVDZCOREventClassName, *again);
      if (!back.ok() || !std::dynamic_pointer_cast<VDZCOREvent>(*back)->isEqual(*event)) {
        std::fprintf(stderr, "an archived event did not come back the same\n");
        std::abort();
      }
    }
  }
  (void)VDZCORFlatFileStorage::eventComponentsFromFilename(bytes);
  (void)VDZCORFlatFileStorage::batchComponentsFromFilename(bytes);
  (void)VDZCORFlatFileStorage::decodeMappingID(bytes);
  return 0;
}
