// Prints where the application's bundle was found and what its Info.plist names.
#include <cstdio>

#include "platform/resources/Bundle.h"

int main() {
  const auto& bundle = platform::resources::Bundle::main();
  const auto* name = bundle.infoValue("CFBundleName");
  std::printf("%s\n%s\n%s\n", bundle.resourcePath().c_str(), bundle.bundleIdentifier().c_str(),
              name ? name->stringValue().c_str() : "");
  return 0;
}
