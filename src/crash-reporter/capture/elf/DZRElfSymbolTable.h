#pragma once
// Function symbols of an ELF file, sorted for lookup by link-time address. Taken from .symtab when the file
// has one, else from .dynsym (which holds only the exported names).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crash-reporter/capture/elf/DZRElfFile.h"

struct DZRElfSymbol {
  std::string name;
  std::uint64_t address = 0;  // link-time
  std::uint64_t size = 0;
};

struct DZRElfSymbolMatch {
  const DZRElfSymbol* symbol = nullptr;
  std::uint64_t offset = 0;  // address - symbol start
};

class DZRElfSymbolTable {
 public:
  // Empty when the file has neither table (or both are unusable).
  explicit DZRElfSymbolTable(const DZRElfFile& file);

  bool empty() const { return symbols_.empty(); }
  bool fromFullTable() const { return fromSymtab_; }  // .symtab rather than .dynsym
  const std::vector<DZRElfSymbol>& symbols() const { return symbols_; }

  // The function that holds the link-time address: a sized symbol with start <= address < start + size;
  // failing that, a size-less symbol right before it, inside that symbol's section.
  std::optional<DZRElfSymbolMatch> lookup(std::uint64_t address) const;

 private:
  void load(const DZRElfFile& file, const DZRElfSection& table);

  struct Entry {
    std::uint64_t address, size;
    std::uint64_t sectionEnd;  // end of the symbol's section, 0 when unknown
    std::uint32_t index;  // into symbols_
  };
  std::vector<DZRElfSymbol> symbols_;
  std::vector<Entry> sorted_;
  bool fromSymtab_ = false;
};
