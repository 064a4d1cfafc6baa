/*
 * Parses CIE and FDE records of .eh_frame in place and finds the FDE whose address range holds a
 * program counter. DZRDwarfFindFDE reads .eh_frame_hdr and binary-searches its sorted table when
 * the table has the expected form; otherwise scanEhFrame walks .eh_frame record by record. Either
 * way DZRDwarfParseFDERecord parses the FDE, follows its CIE pointer and parses that CIE too.
 * openRecord narrows each record's cursor to the record's own length, so no field read leaves its
 * record or the table bounds.
 */
#include "crash-reporter/capture/unwind/DZRDwarfRecords.h"

#include <cstring>

#include "crash-reporter/capture/unwind/DZRDwarfReader.h"

namespace crash_unwind {

namespace {

// Opens the record at address: reads its length and leaves the cursor on the id field, bounded by the
// record's end (which must lie inside the table).
bool openRecord(std::uintptr_t address, const DZRDwarfTableBounds& bounds, DZRDwarfCursor* cursor,
                std::uint64_t* length) {
  // Addresses in the first 4096 bytes are refused along with any outside the table.
  if (address < 4096 || address < bounds.start || address >= bounds.end) return false;
  *cursor = DZRDwarfCursor{address, bounds.end};
  // A zero length is refused, since in .eh_frame it ends the table instead of starting a record.
  if (!cursor->readInitialLength(length) || *length == 0) return false;
  if (!cursor->has(*length)) return false;
  // With end narrowed to the record, each later field read fails at the record boundary.
  cursor->end = cursor->position + *length;
  return true;
}

bool parseAugmentation(DZRDwarfCursor& cursor, DZRDwarfCIE* cie) {
  const char* text = cie->augmentation;
  // An empty augmentation string means no augmentation data follows.
  if (text[0] == '\0') return true;
  if (text[0] != 'z') {
    DZR_UNWIND_LOG_ERROR("Error: Unimplemented: augmentation string %s", text);
    return false;
  }
  cie->hasAugmentationData = true;
  std::uint64_t dataLength;
  if (!cursor.readULEB128(&dataLength) || !cursor.has(dataLength)) return false;
  // The entries are read through their own cursor bounded by the data length; afterwards the outer
  // cursor jumps to the data's end, so bytes the entries leave unread are skipped.
  DZRDwarfCursor data{cursor.position, cursor.position + dataLength};
  for (const char* entry = text + 1; *entry != '\0'; ++entry) {
    switch (*entry) {
      case 'L':
        if (!data.readU8(&cie->lsdaEncoding)) return false;
        break;
      case 'P':
        if (!data.readU8(&cie->personalityEncoding)) return false;
        // Read with no data base, so a data-relative personality pointer fails the CIE.
        cie->personality = data.readEncodedPointer(cie->personalityEncoding);
        if (cie->personality == kDwarfInvalidAddress) {
          DZR_UNWIND_LOG_ERROR("Error: Found an invalid start address");
          return false;
        }
        break;
      case 'R':
        if (!data.readU8(&cie->pointerEncoding)) return false;
        break;
      case 'S':
        cie->signalFrame = true;
        break;
      default:
        DZR_UNWIND_LOG_ERROR("Error: Unhandled augmentation string entry %c", static_cast<unsigned>(*entry));
        return false;
    }
  }
  cursor.position = data.end;
  return true;
}

}  // namespace

bool DZRDwarfParseCIERecord(std::uintptr_t address, const DZRDwarfTableBounds& bounds, DZRDwarfCIE* cie) {
  *cie = DZRDwarfCIE{};
  DZRDwarfCursor cursor;
  if (!openRecord(address, bounds, &cursor, &cie->length)) {
    DZR_UNWIND_LOG_ERROR("Error: CIE length invalid");
    cie->length = 0;
    return false;
  }
  std::uint32_t id;
  if (!cursor.readU32(&id)) return false;
  if (id != 0) {
    DZR_UNWIND_LOG_ERROR("Error: CIE flag not found");
    return false;
  }
  if (!cursor.readU8(&cie->version)) return false;
  const bool versionSupported = cie->version == 1 || cie->version == 3;
  if (!versionSupported) {
    DZR_UNWIND_LOG_ERROR("Error: CIE version %u unsupported", cie->version);
    return false;
  }
  if (!cursor.readString(&cie->augmentation) || !cursor.readULEB128(&cie->codeAlignmentFactor) ||
      !cursor.readSLEB128(&cie->dataAlignmentFactor)) {
    return false;
  }
  // Version 1 stores the return address register as one byte, version 3 as a ULEB128.
  if (cie->version == 1) {
    std::uint8_t registerNumber;
    if (!cursor.readU8(&registerNumber)) return false;
    cie->returnAddressRegister = registerNumber;
  } else if (!cursor.readULEB128(&cie->returnAddressRegister)) {
    return false;
  }
  if (!parseAugmentation(cursor, cie)) return false;
  cie->instructionsStart = cursor.position;
  cie->instructionsEnd = cursor.end;
  return true;
}

bool DZRDwarfParseFDERecord(std::uintptr_t address, const DZRDwarfTableBounds& bounds, DZRDwarfCIE* cie,
                            DZRDwarfFDE* fde) {
  *fde = DZRDwarfFDE{};
  DZRDwarfCursor cursor;
  if (!openRecord(address, bounds, &cursor, &fde->length)) {
    DZR_UNWIND_LOG_ERROR("Error: FDE has zero length");
    return false;
  }
  const std::uintptr_t cieOffsetField = cursor.position;
  if (!cursor.readU32(&fde->cieOffset)) return false;
  // The CIE pointer counts back from the field's own address: a field at 0x2040 holding 0x40 names
  // the CIE at 0x2000. Zero is the id a CIE carries rather than a pointer, and an offset above the
  // field address would wrap below zero.
  if (fde->cieOffset == 0 || fde->cieOffset > cieOffsetField) {
    DZR_UNWIND_LOG_ERROR("Error: CIE offset invalid");
    return false;
  }
  if (!DZRDwarfParseCIERecord(cieOffsetField - fde->cieOffset, bounds, cie)) {
    DZR_UNWIND_LOG_ERROR("Error: Unable to parse CIE record");
    return false;
  }
  fde->pcStart = cursor.readEncodedPointer(cie->pointerEncoding);
  if (fde->pcStart == kDwarfInvalidAddress) {
    DZR_UNWIND_LOG_ERROR("Error: Found an invalid start address");
    return false;
  }
  // The range is a length, not an address, so only the value format (low four bits) applies and no
  // relative base is added.
  fde->pcRange = cursor.readEncodedPointer(cie->pointerEncoding & 0x0f);
  if (fde->pcRange == kDwarfInvalidAddress) {
    DZR_UNWIND_LOG_ERROR("Error: Found an invalid address range");
    return false;
  }
  // Under a 'z' augmentation the FDE carries its own augmentation data, skipped here by its
  // ULEB128 length.
  if (cie->hasAugmentationData) {
    std::uint64_t skipLength;
    if (!cursor.readULEB128(&skipLength) || !cursor.skip(skipLength)) return false;
  }
  fde->instructionsStart = cursor.position;
  fde->instructionsEnd = cursor.end;
  return true;
}

namespace {

// Written as a difference so pcStart + pcRange is never formed and cannot overflow; a pcRange of 0
// covers nothing.
bool covers(const DZRDwarfFDE& fde, std::uint64_t pc) { return fde.pcStart <= pc && pc - fde.pcStart < fde.pcRange; }

// Walks .eh_frame record by record; for headers without a sorted table.
bool scanEhFrame(std::uintptr_t ehFrame, const DZRDwarfTableBounds& bounds, std::uint64_t pc, DZRDwarfCIE* cie,
                 DZRDwarfFDE* fde) {
  // Bounds the work of the walk on a very large or malformed table.
  constexpr int kMaximumRecords = 1 << 20;
  std::uintptr_t address = ehFrame;
  for (int i = 0; i < kMaximumRecords && address >= bounds.start && address < bounds.end; ++i) {
    DZRDwarfCursor cursor{address, bounds.end};
    std::uint64_t length;
    std::uint32_t id;
    // Only length and id are read here, to step over records; a CIE (id 0) is passed over, and
    // each FDE is parsed in full and tested against pc.
    if (!cursor.readInitialLength(&length) || length == 0 || !cursor.has(length)) return false;
    const std::uintptr_t next = cursor.position + length;
    if (!cursor.readU32(&id)) return false;
    // An FDE that fails to parse or does not cover pc does not end the walk; the next record is
    // tried.
    if (id != 0 && DZRDwarfParseFDERecord(address, bounds, cie, fde) && covers(*fde, pc)) return true;
    address = next;
  }
  return false;
}

}  // namespace

bool DZRDwarfFindFDE(const DZRUnwindImage& image, std::uint64_t pc, DZRDwarfCIE* cie, DZRDwarfFDE* fde) {
  if (image.ehFrameHdr < 4096 || image.tablesStart < 4096 || image.tablesEnd <= image.tablesStart) return false;
  const DZRDwarfTableBounds bounds{image.tablesStart, image.tablesEnd};
  std::uintptr_t headerEnd = image.ehFrameHdr + image.ehFrameHdrSize;
  // The header must lie inside the tables; the last test catches an address sum that wrapped.
  if (image.ehFrameHdr < bounds.start || headerEnd > bounds.end || headerEnd < image.ehFrameHdr) return false;
  DZRDwarfCursor cursor{image.ehFrameHdr, headerEnd};
  std::uint8_t version, ehFramePointerEncoding, countEncoding, tableEncoding;
  if (!cursor.readU8(&version) || version != 1 || !cursor.readU8(&ehFramePointerEncoding) ||
      !cursor.readU8(&countEncoding) || !cursor.readU8(&tableEncoding)) {
    return false;
  }
  // Pointers in the header are data-relative to the header's own address.
  const std::uint64_t ehFrame = cursor.readEncodedPointer(ehFramePointerEncoding, image.ehFrameHdr);
  if (ehFrame == kDwarfInvalidAddress || ehFrame == 0) return false;
  const std::uint64_t count =
      countEncoding == kEhPeOmit ? 0 : cursor.readEncodedPointer(countEncoding, image.ehFrameHdr);
  // The table is searched only when its entries are 0x3b (i32 relative to the header) and the
  // count fits the header's remaining bytes at 8 bytes an entry; otherwise .eh_frame is scanned.
  constexpr std::uint8_t kSortedTableEncoding = kEhPeDatarel | kEhPeSdata4;
  if (tableEncoding != kSortedTableEncoding || count == 0 || count == kDwarfInvalidAddress ||
      count > (cursor.end - cursor.position) / 8) {
    return scanEhFrame(ehFrame, bounds, pc, cie, fde);
  }
  // Entries are (initial location, FDE address) pairs of i32 relative to the header, sorted by location.
  const std::uintptr_t table = cursor.position;
  auto field = [&](std::uint64_t index) {
    std::int32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(table + 4 * index), sizeof value);
    return image.ehFrameHdr + static_cast<std::int64_t>(value);
  };
  auto location = [&](std::uint64_t i) { return field(2 * i); };
  // A pc below the first entry lies before every function in the table.
  if (pc < location(0)) return false;
  // Finds the last entry whose location is at most pc: for locations 0x1000, 0x2000, 0x3000 and pc
  // 0x2500, middle 1 moves low to 1, middle 2 moves high to 2, and the loop stops on entry 1.
  std::uint64_t low = 0, high = count;  // the answer lies in [low, high)
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (location(middle) <= pc) low = middle; else high = middle;
  }
  const std::uintptr_t fdeAddress = field(2 * low + 1);
  if (!DZRDwarfParseFDERecord(fdeAddress, bounds, cie, fde)) return false;
  // The pc may still lie in a gap past the found function's end, so the range is checked.
  return covers(*fde, pc);
}

}  // namespace crash_unwind
