// A second process for the user-defaults tests: applies operations to one suite's store, in order.
//   defaults_child <suite> [set KEY TAGGED_JSON] [remove KEY] [write-all] [sync] [dump] [stream]
// "" as the suite is the application's domain. It ends by returning from main, so the store is written
// by the flush at exit unless an operation wrote it already.
#include <cstdio>
#include <string>

#include "platform/defaults/PreferencesStore.h"
#include "platform/foundation/TaggedJson.h"
#include "DefaultsValues.h"

using namespace platform;
using platform::defaults::PreferencesStore;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto store = PreferencesStore::forDomain(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string op = argv[i];
    if (op == "set" && i + 2 < argc) {
      auto value = fromTaggedJson(argv[i + 2]);
      if (!value || !store->set(argv[i + 1], *value)) return 3;
      i += 2;
    } else if (op == "remove" && i + 1 < argc) {
      store->remove(argv[++i]);
    } else if (op == "write-all") {
      const platform::Value all = defaultstest::everyKind();
      for (const auto& [key, value] : *all.dict()) {
        if (!store->set(key, value)) return 3;
      }
    } else if (op == "sync") {
      if (!store->synchronize()) return 4;
    } else if (op == "dump") {
      auto text = toTaggedJson(Value(store->dictionaryRepresentation()));
      if (!text) return 5;
      std::printf("%s\n", text->c_str());
    } else if (op == "stream") {
      // Writes without end until killed; each line tells which counter reached the disk.
      for (std::int64_t n = 0;; ++n) {
        if (!store->set("counter", n) || !store->set("payload", defaultstest::payloadFor(n)) || !store->synchronize()) {
          return 6;
        }
        std::printf("wrote %lld\n", static_cast<long long>(n));
        std::fflush(stdout);
      }
    } else {
      return 2;
    }
  }
  std::fflush(stdout);
  return 0;
}
