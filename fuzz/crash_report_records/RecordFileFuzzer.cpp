// Corpus: fuzz/corpus/crash_report_records (record files of every kind a report folder holds).
// Reads hostile bytes as a record file: each line on its own, hex-encoded values, the merge by section
// name that the metadata readers use, and the fold of key-value files (the same bytes as both files).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crash-reporter/reports/DZRRecordFile.h"
#include "crash-reporter/capture/DZRSupport.h"
#include "crash-reporter/reports/DZRUserLoggingStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto outcome = dzr::parseRecordText(bytes);
  for (const auto& section : outcome.sections) {
    for (const auto& [name, value] : section) {
      if (const auto* fields = value.dict()) {
        for (const auto& [key, field] : *fields) {
          if (const auto* text = field.string()) (void)DZRHexDecode(*text);
        }
      }
    }
  }
  const auto merged = dzr::mergeSections(outcome.sections);
  (void)dzr::findSection(outcome.sections, "identity");
  for (const auto& [key, value] : DZRUserLoggingStore::foldKVSections(outcome.sections, outcome.sections)) {
    (void)DZRHexDecode(key);
    (void)DZRHexDecode(value);
  }
  return 0;
}
