/*
 * Implements the fault-free reads with a way chosen once and kept in an atomic. prepare tests
 * process_vm_readv on a local int, falls back to a non-blocking pipe, and otherwise records that
 * neither works. read dispatches on that choice, preparing first if nobody has. readableString and
 * copyString build on read and split every read at a page boundary, so a string that ends just
 * before an unmapped page still succeeds. The pipe's two descriptors are shared global state, and
 * pipeCopy leaves the pipe empty between calls.
 */
#include "crash-reporter/capture/safe/SafeMemory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace crash_capture {
namespace {

enum Method : int { kUnprepared = 0, kVmRead = 1, kPipe = 2, kNone = 3 };
// prepare writes the pipe descriptors before storing kPipe, so a read that loads kPipe with
// acquire also sees them.
std::atomic<int> method{kUnprepared};
int pipeRead = -1;
int pipeWrite = -1;
constexpr std::size_t kPageChunk = 4096;

bool vmRead(const void* source, void* destination, std::size_t length) {
  struct iovec local { destination, length };
  struct iovec remote { const_cast<void*>(source), length };
  // On its own pid the kernel checks the range and answers -1 or a short count instead of
  // faulting; only a full copy counts.
  ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return copied >= 0 && static_cast<std::size_t>(copied) == length;
}

// Pushes the bytes through the pipe a page at a time; the pipe is empty before and after.
bool pipeCopy(const void* source, void* destination, std::size_t length) {
  const char* from = static_cast<const char*>(source);
  char* to = static_cast<char*>(destination);
  while (length > 0) {
    std::size_t chunk = length < kPageChunk ? length : kPageChunk;
    ssize_t written;
    do {
      // The kernel reads the source bytes for write, so an unreadable address gives EFAULT here
      // rather than a signal; O_NONBLOCK turns a full pipe into EAGAIN instead of a hang.
      written = ::write(pipeWrite, from, chunk);
    } while (written < 0 && errno == EINTR);
    if (written <= 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(written)) {
      ssize_t n = ::read(pipeRead, to + got, static_cast<std::size_t>(written) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    // A short write is drained first, so the pipe is empty again when this chunk is refused.
    if (static_cast<std::size_t>(written) != chunk) return false;
    from += chunk;
    to += chunk;
    length -= chunk;
  }
  return true;
}

}  // namespace

void SafeMemory::prepare() {
  if (method.load() != kUnprepared) return;
  int probe = 0x5afe;
  int copy = 0;
  // Copying a known value checks that the call really copies, not just that it returns without
  // error.
  if (vmRead(&probe, &copy, sizeof probe) && copy == probe) {
    method.store(kVmRead);
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    pipeRead = fds[0];
    pipeWrite = fds[1];
    method.store(kPipe);
    return;
  }
  method.store(kNone);
}

bool SafeMemory::read(const void* source, void* destination, std::size_t length) {
  // A source below 4096 or a null destination fails even when length is 0.
  if (!isValidPointer(reinterpret_cast<std::uintptr_t>(source)) || destination == nullptr) return false;
  if (length == 0) return true;
  if (reinterpret_cast<std::uintptr_t>(source) + length < reinterpret_cast<std::uintptr_t>(source)) return false;
  switch (method.load(std::memory_order_acquire)) {
    case kVmRead: return vmRead(source, destination, length);
    case kPipe: return pipeCopy(source, destination, length);
    // prepare always stores a way other than kUnprepared, so this recursion goes only one level
    // deep.
    case kUnprepared: prepare(); return read(source, destination, length);
    default: return false;
  }
}

bool SafeMemory::readableString(const char* source, std::size_t maximum, std::size_t* length) {
  auto address = reinterpret_cast<std::uintptr_t>(source);
  if (!isValidPointer(address)) return false;
  if (address + maximum < address) return false;
  char chunk[256];
  std::size_t seen = 0;
  while (seen < maximum) {
    // Never cross a page in one read: a readable page followed by an unreadable one must still yield the
    // string that ends inside the first.
    std::uintptr_t at = address + seen;
    // At address 0x10ff0 only 16 bytes are left in the page, so the next read starts on the
    // boundary; each read is also capped at the 256-byte chunk.
    std::size_t toPageEnd = kPageChunk - (at % kPageChunk);
    std::size_t want = maximum - seen;
    if (want > toPageEnd) want = toPageEnd;
    if (want > sizeof chunk) want = sizeof chunk;
    // An unreadable byte before any zero fails the whole check.
    if (!read(reinterpret_cast<const void*>(at), chunk, want)) return false;
    const void* zero = std::memchr(chunk, 0, want);
    if (zero != nullptr) {
      if (length) *length = seen + static_cast<std::size_t>(static_cast<const char*>(zero) - chunk);
      return true;
    }
    seen += want;
  }
  // With maximum 0 the loop never runs and this answers true with length 0.
  if (length) *length = maximum;
  return true;
}

long SafeMemory::copyString(const char* source, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return -1;
  auto address = reinterpret_cast<std::uintptr_t>(source);
  std::size_t length = 0;
  // Page by page: a string whose end is followed by an unreadable page is still copied, and one that runs
  // into an unreadable page is cut there.
  while (length + 1 < capacity) {
    std::uintptr_t at = address + length;
    std::size_t want = kPageChunk - (at % kPageChunk);
    // The room left keeps one byte for the terminator: with capacity 16 and the string 4090 bytes
    // into a page, 6 bytes are read, then 9, and the loop stops at 15.
    if (want > capacity - 1 - length) want = capacity - 1 - length;
    if (!read(reinterpret_cast<const void*>(at), out + length, want)) break;
    const void* zero = std::memchr(out + length, 0, want);
    if (zero != nullptr) return static_cast<long>(static_cast<const char*>(zero) - out);
    length += want;
  }
  out[length] = '\0';
  // Length 0 means the first read failed or capacity is 1; a one-byte read then decides between an
  // empty string and -1, and the next line terminates out again over that byte.
  if (length == 0 && !read(source, out, 1)) return -1;
  out[length] = '\0';
  return static_cast<long>(length);
}

}  // namespace crash_capture
