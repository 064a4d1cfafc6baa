// A GTK module for the end-to-end tests (GTK3_MODULES=<this library>): in the web engine's web process it
// holds the process inside GTK's start-up, before the process has reported to the application, and
// says so on standard error ("web process <pid> held while starting"). A test can so stop the application
// while its web engine is still starting. Every other program that loads it goes on at once.
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return;
  exe[length] = '\0';
  const char* name = std::strrchr(exe, '/');
  if (!name || std::strcmp(name + 1, "WebKitWebProcess") != 0) return;
  std::fprintf(stderr, "web process %d held while starting\n", static_cast<int>(getpid()));
  std::fflush(stderr);
  // Held until the test ends it; the time limit only keeps a forgotten process from staying for good.
  sleep(300);
  _exit(1);
}
