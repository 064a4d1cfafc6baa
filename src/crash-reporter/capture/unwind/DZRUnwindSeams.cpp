/*
 * Holds the three replaceable services as atomic function pointers with defaults, and routes every
 * read, image lookup and log line of the unwinder through them. Passing nullptr to a setter
 * restores the default read or lookup, or turns logging off.
 */
#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

#include <atomic>

#include "crash-reporter/capture/safe/SafeMemory.h"
#include "crash-reporter/capture/unwind/DZRUnwindImageTable.h"

namespace crash_unwind {

namespace {

constexpr DZRUnwindReadMemoryFunction readOwnMemory = &crash_capture::SafeMemory::read;

std::atomic<DZRUnwindReadMemoryFunction> readFunction{readOwnMemory};
std::atomic<DZRUnwindFindImageFunction> findFunction{DZRUnwindImageTableFind};
std::atomic<DZRUnwindLogFunction> logFunction{nullptr};

}  // namespace

void DZRUnwindSetReadMemoryFunction(DZRUnwindReadMemoryFunction function) {
  readFunction.store(function ? function : readOwnMemory);
}

void DZRUnwindSetFindImageFunction(DZRUnwindFindImageFunction function) {
  findFunction.store(function ? function : DZRUnwindImageTableFind);
}

void DZRUnwindSetLogFunction(DZRUnwindLogFunction function) { logFunction.store(function); }

// Refuses low sources, a null destination and a range whose end wraps past the top of the address
// space: source 0xfffffffffffffff8 with length 16 fails. A zero length succeeds without calling
// the read function.
bool DZRUnwindReadMemory(std::uintptr_t source, void* destination, std::size_t length) {
  if (source < crash_capture::SafeMemory::kMinimumValidAddress || destination == nullptr) return false;
  if (length == 0) return true;
  if (source + length < source) return false;
  return readFunction.load(std::memory_order_relaxed)(reinterpret_cast<const void*>(source), destination, length);
}

bool DZRUnwindReadWord(std::uintptr_t source, std::uint64_t* value) {
  return DZRUnwindReadMemory(source, value, sizeof *value);
}

bool DZRUnwindFindImage(std::uintptr_t address, DZRUnwindImage* image) {
  // Clearing the image first means any field the lookup leaves unset reads as zero, and an
  // ehFrameHdr of zero counts as no unwind info.
  if (address < 4096) return false;
  *image = DZRUnwindImage{};
  return findFunction.load(std::memory_order_relaxed)(address, image);
}

void DZRUnwindLogValues(std::uint32_t level, const char* function, int line, const char* format,
                        const std::uint64_t* values, std::size_t count) {
  // With no log function set, the line is dropped.
  if (const DZRUnwindLogFunction log = logFunction.load(std::memory_order_relaxed)) {
    log(level, function, line, format, values, count);
  }
}

}  // namespace crash_unwind
