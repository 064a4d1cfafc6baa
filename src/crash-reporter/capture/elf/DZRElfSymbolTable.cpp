#include "crash-reporter/capture/elf/DZRElfSymbolTable.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace {

// When several functions share one address, the name most people know wins: global, then weak, then local.
int bindingRank(unsigned char binding) {
  switch (binding) {
    case STB_GLOBAL:
      return 0;
    case STB_WEAK:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

DZRElfSymbolTable::DZRElfSymbolTable(const DZRElfFile& file) {
  for (std::uint32_t wanted : {std::uint32_t(SHT_SYMTAB), std::uint32_t(SHT_DYNSYM)}) {
    for (const auto& section : file.sections()) {
      if (section.type != wanted) continue;
      load(file, section);  // a file has one table of each kind; a second one is ignored
      break;
    }
    if (!symbols_.empty()) {
      fromSymtab_ = wanted == SHT_SYMTAB;
      break;
    }
  }
}

void DZRElfSymbolTable::load(const DZRElfFile& file, const DZRElfSection& table) {
  if (table.entsize != 0 && table.entsize != sizeof(Elf64_Sym)) return;
  if (table.link >= file.sections().size()) return;
  const auto data = file.sectionData(table);
  const auto strings = file.sectionData(file.sections()[table.link]);
  const std::size_t count = data.size() / sizeof(Elf64_Sym);
  struct Ranked {
    Entry entry;
    int rank;
  };
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < count; i++) {
    Elf64_Sym sym;
    std::memcpy(&sym, data.data() + i * sizeof sym, sizeof sym);
    const unsigned char type = ELF64_ST_TYPE(sym.st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
    if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
    if (sym.st_name >= strings.size()) continue;
    auto rest = strings.substr(sym.st_name);
    auto end = rest.find('\0');
    if (end == std::string_view::npos || end == 0) continue;
    std::uint64_t sectionEnd = 0;
    if (sym.st_shndx < file.sections().size()) {
      const auto& home = file.sections()[sym.st_shndx];
      sectionEnd = home.addr + home.size;
    }
    symbols_.push_back({std::string(rest.substr(0, end)), sym.st_value, sym.st_size});
    ranked.push_back({{sym.st_value, sym.st_size, sectionEnd, static_cast<std::uint32_t>(symbols_.size() - 1)},
                      bindingRank(ELF64_ST_BIND(sym.st_info))});
  }
  std::sort(ranked.begin(), ranked.end(), [this](const Ranked& a, const Ranked& b) {
    if (a.entry.address != b.entry.address) return a.entry.address < b.entry.address;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.entry.size != b.entry.size) return a.entry.size > b.entry.size;
    return symbols_[a.entry.index].name < symbols_[b.entry.index].name;
  });
  // Keep the preferred name per address, with the largest size any of its names gives.
  for (const auto& r : ranked) {
    if (!sorted_.empty() && sorted_.back().address == r.entry.address) {
      sorted_.back().size = std::max(sorted_.back().size, r.entry.size);
      continue;
    }
    sorted_.push_back(r.entry);
  }
}

std::optional<DZRElfSymbolMatch> DZRElfSymbolTable::lookup(std::uint64_t address) const {
  auto after = std::upper_bound(sorted_.begin(), sorted_.end(), address,
                                [](std::uint64_t a, const Entry& e) { return a < e.address; });
  if (after == sorted_.begin()) return std::nullopt;
  const auto nearest = after - 1;
  // Sized symbols may nest (a function inside a larger one); look a little way back for one that holds it.
  auto it = nearest;
  for (int steps = 0; steps < 64; steps++) {
    if (it->size != 0 && address - it->address < it->size) {
      return DZRElfSymbolMatch{&symbols_[it->index], address - it->address};
    }
    if (it == sorted_.begin()) break;
    --it;
  }
  // Hand-written code often has no sizes: take the size-less symbol right before the address while the
  // address is still inside that symbol's section.
  if (nearest->size == 0 && address < nearest->sectionEnd) {
    return DZRElfSymbolMatch{&symbols_[nearest->index], address - nearest->address};
  }
  return std::nullopt;
}
