#pragma once
// Hand-assembled call-frame tables for the unit tests: one CIE followed by one FDE, with absolute
// 8-byte addresses, and optionally an .eh_frame_hdr in front of them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace unwindtest {

using Bytes = std::vector<std::uint8_t>;

struct CfiSpec {
  Bytes cieInstructions = {0x0c, 0x07, 0x08, 0x90, 0x01};  // def_cfa rsp+8; rip at cfa-8
  Bytes fdeInstructions;
  std::string augmentation = "zR";
  std::uint8_t version = 1;
  std::uint8_t pointerEncoding = 0x00;  // absolute, 8 bytes
  Bytes extraAugmentationData;          // follows the pointer encoding in the CIE's augmentation data
  std::uint64_t pcStart = 0;
  std::uint64_t pcRange = 0x100;
};

inline void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void append32(Bytes& b, std::uint32_t v) { b.resize(b.size() + 4); put32(b, b.size() - 4, v); }
inline void append64(Bytes& b, std::uint64_t v) {
  b.resize(b.size() + 8);
  std::memcpy(b.data() + b.size() - 8, &v, 8);
}

// Appends CIE and FDE to out; answers the FDE's offset in out.
inline std::size_t appendCfi(Bytes& out, const CfiSpec& spec) {
  const std::size_t cie = out.size();
  append32(out, 0);  // length, patched below
  append32(out, 0);  // CIE id
  out.push_back(spec.version);
  for (char c : spec.augmentation) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0);
  out.push_back(0x01);  // code alignment 1
  out.push_back(0x78);  // data alignment -8
  out.push_back(0x10);  // return address: rip
  if (!spec.augmentation.empty() && spec.augmentation[0] == 'z') {
    out.push_back(static_cast<std::uint8_t>(1 + spec.extraAugmentationData.size()));
    out.push_back(spec.pointerEncoding);
    out.insert(out.end(), spec.extraAugmentationData.begin(), spec.extraAugmentationData.end());
  }
  out.insert(out.end(), spec.cieInstructions.begin(), spec.cieInstructions.end());
  while ((out.size() - cie) % 8 != 0) out.push_back(0);
  put32(out, cie, static_cast<std::uint32_t>(out.size() - cie - 4));

  const std::size_t fde = out.size();
  append32(out, 0);
  append32(out, static_cast<std::uint32_t>(fde + 4 - cie));  // back to the CIE
  append64(out, spec.pcStart);
  append64(out, spec.pcRange);
  if (!spec.augmentation.empty() && spec.augmentation[0] == 'z') out.push_back(0);
  out.insert(out.end(), spec.fdeInstructions.begin(), spec.fdeInstructions.end());
  while ((out.size() - fde) % 8 != 0) out.push_back(0);
  put32(out, fde, static_cast<std::uint32_t>(out.size() - fde - 4));
  return fde;
}

// An .eh_frame_hdr (version 1, pc-relative .eh_frame pointer, one sorted entry) at offset 0 of out, the
// CIE and FDE after it, and a zero terminator. pcStart in spec must lie within 2 GiB of out's data, which
// must not move afterwards (reserve first). Answers the header's size.
inline std::size_t buildHeaderAndCfi(Bytes& out, const CfiSpec& spec) {
  constexpr std::size_t kHeaderSize = 20;
  out.assign(kHeaderSize, 0);
  out[0] = 1;
  out[1] = 0x1b;  // pc-relative sdata4
  out[2] = 0x03;  // udata4
  out[3] = 0x3b;  // data-relative sdata4
  put32(out, 4, static_cast<std::uint32_t>(kHeaderSize - 4));
  put32(out, 8, 1);
  const std::size_t fde = appendCfi(out, spec);
  append32(out, 0);
  const auto base = reinterpret_cast<std::uintptr_t>(out.data());
  put32(out, 12, static_cast<std::uint32_t>(static_cast<std::int64_t>(spec.pcStart - base)));
  put32(out, 16, static_cast<std::uint32_t>(fde));
  return kHeaderSize;
}

}  // namespace unwindtest
