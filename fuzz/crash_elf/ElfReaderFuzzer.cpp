// Input: the bytes of a file handed to the ELF reader at the next launch. Whatever they are, reading the
// headers, notes, debug link, sections and symbols must stay inside the bytes and must not crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crash-reporter/capture/elf/DZRElfFile.h"
#include "crash-reporter/capture/elf/DZRElfSymbolTable.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = DZRElfFile::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  const DZRElfFile& elf = **file;
  (void)elf.buildIdHex();
  (void)elf.debugLink();
  (void)elf.architectureName();
  (void)elf.neededLibraries();
  (void)elf.soname();
  for (const auto& section : elf.sections()) (void)elf.sectionData(section);
  DZRElfSymbolTable table(elf);
  for (const auto& symbol : table.symbols()) {
    (void)table.lookup(symbol.address);
    (void)table.lookup(symbol.address + symbol.size);
  }
  (void)table.lookup(elf.loadAddress());
  (void)table.lookup(~std::uint64_t(0));
  return 0;
}
