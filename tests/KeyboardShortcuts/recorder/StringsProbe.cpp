// Prints the package's text for each key given, one per line, as the running program finds it.
#include <cstdio>

#include "KeyboardShortcuts/PackageStrings.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s\n", KeyboardShortcuts::localizedInPackage(argv[i]).c_str());
  return 0;
}
