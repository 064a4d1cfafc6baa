// A child for the crash-time tests: prints the images a normal-time scan sees, loads the fixture library
// after that scan, then faults; its SIGSEGV handler (on an alternate stack) walks the loader's list and
// looks the fixture up, printing what it found with raw writes only, and then lets the fault kill it.
//   scan <base> <size> <build-id> <path>     (normal time)
//   walk <base> <size> <build-id> <path>     (in the handler)
//   tracked <0|1> found <0|1> <base>         (the fixture's lookup in the handler)
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "crash-reporter/capture/elf/DZRBinaryImages.h"
#include "crash-reporter/capture/elf/DZRElfLoaderImages.h"

namespace {

std::uint64_t fixtureAddress = 0;
alignas(16) char alternateStack[256 * 1024];
DZRElfLoaderImage scratch;

void put(const char* text) {
  (void)!write(STDOUT_FILENO, text, strlen(text));
}

void putHex(std::uint64_t v) {
  char buffer[19];
  int at = 18;
  buffer[at] = '\0';
  do {
    buffer[--at] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  put(buffer + at);
}

bool printWalked(const DZRElfLoaderImage& image, void*) {
  char id[2 * kDZRElfMaxBuildIdLength + 1];
  DZRElfMemoryImageBuildIdHex(image.image, id);
  put("walk ");
  putHex(image.image.base);
  put(" ");
  putHex(image.image.size);
  put(" ");
  put(id[0] ? id : "-");
  put(" ");
  put(image.path);
  put("\n");
  return true;
}

void onFault(int signal) {
  put("handler\n");
  if (DZRElfSafeWalkLoaderImages(printWalked, nullptr, &scratch) < 0) put("walk failed\n");
  DZRBinaryImageNode tracked, found;
  bool isTracked = DZRBinaryImageSafeFindTrackedImageForAddress(fixtureAddress, &tracked);
  bool isFound = DZRBinaryImageSafeFindImageForAddress(fixtureAddress, &found);
  put(isTracked ? "tracked 1" : "tracked 0");
  put(isFound ? " found 1 " : " found 0 ");
  putHex(isFound ? found.baseAddress : 0);
  put("\n");
  ::signal(signal, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (const auto& event : DZRBinaryImageRescan()) {
    std::printf("scan %llx %llx %s %s\n", (unsigned long long)event.details.node.baseAddress,
                (unsigned long long)event.details.node.size,
                event.details.buildId.empty() ? "-" : event.details.buildId.c_str(), event.details.path.c_str());
  }
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) return 3;
  fixtureAddress = reinterpret_cast<std::uint64_t>(dlsym(library, "crash_elf_fixture_entry"));
  std::printf("fixture %s\n", argv[1]);
  std::fflush(stdout);

  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = onFault;
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGSEGV, &action, nullptr);
  // A page that exists but may not be touched: a real fault, and no undefined behaviour for the sanitizers.
  auto* guard = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (guard == MAP_FAILED) return 4;
  *guard = 1;
  return 0;
}
