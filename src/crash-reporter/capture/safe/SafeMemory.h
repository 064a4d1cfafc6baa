#pragma once
// Reads of this process's memory that fail cleanly instead of faulting: the kernel copies the bytes
// (process_vm_readv on our own pid) and answers an error for an unmapped or unreadable address. Where
// that call is refused (seccomp, old kernels) a pipe prepared beforehand does the same: write(2) from
// the address fails with EFAULT instead of faulting. Safe inside a signal handler; the pipe fallback is
// meant for the one recording thread at crash time.
#include <cstddef>
#include <cstdint>

namespace crash_capture {

class SafeMemory {
 public:
  // Decides once between the two ways and opens the pipe when needed; call before the handlers exist.
  // Later calls do nothing.
  static void prepare();

  // Any address below one page is treated as invalid, whatever the kernel would say.
  static constexpr std::uintptr_t kMinimumValidAddress = 4096;
  static bool isValidPointer(std::uintptr_t address) { return address >= kMinimumValidAddress; }

  // Copies length bytes from source; false when any of them cannot be read (or source is invalid).
  static bool read(const void* source, void* destination, std::size_t length);
  static bool read(std::uintptr_t address, void* destination, std::size_t length) {
    return read(reinterpret_cast<const void*>(address), destination, length);
  }
  // True when the C string at source is readable up to its terminating zero, or for maximum bytes when
  // it has none within them; *length (when given) gets the bytes before the zero or maximum.
  static bool readableString(const char* source, std::size_t maximum, std::size_t* length = nullptr);
  // Copies the C string at source into out (capacity bytes, always terminated; a longer string is cut).
  // Answers the length copied, or -1 when not even its first byte is readable.
  static long copyString(const char* source, char* out, std::size_t capacity);
};

}  // namespace crash_capture
