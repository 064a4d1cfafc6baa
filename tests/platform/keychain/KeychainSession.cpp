// One session of a program that keeps an item in the keychain: the Secret Service with the file store
// behind it, as a desktop process chooses it, then the operations in order, each answering one line.
//   keychain_session <file store path> <service> <account> [read] [add TEXT] [update TEXT] [remove] [full-disk]
// "read" answers "read <status> <text>" ("read <status>" without an item); the changes "<operation> <status>".
// After "full-disk" (which answers nothing) no file of the session can grow, as on a full disk.
// Exit status 2: bad arguments; 3: no Secret Service answers.
#include <cstdio>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"
#include "support/FullDisk.h"

namespace keychain = platform::keychain;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto service = keychain::makeSecretServiceStore();
  if (!service) return 3;
  auto store = keychain::makeStoreWithFileFallback(std::move(service), argv[1]);
  const keychain::ItemQuery query{argv[2], argv[3], std::nullopt};
  std::optional<testsupport::FullDisk> fullDisk;
  for (int i = 4; i < argc; ++i) {
    const std::string operation = argv[i];
    if (operation == "full-disk") {
      fullDisk.emplace();
    } else if (operation == "remove") {
      std::printf("remove %d\n", store->remove(query).status);
    } else if (operation == "read") {
      const keychain::Outcome read = store->copyMatching(query);
      std::printf("read %d%s%.*s\n", read.status, read.ok() ? " " : "", static_cast<int>(read.data.size()),
                  reinterpret_cast<const char*>(read.data.data()));
    } else if ((operation == "add" || operation == "update") && i + 1 < argc) {
      const std::string text = argv[++i];
      const platform::Value::Data data(text.begin(), text.end());
      const keychain::Outcome written = operation == "add" ? store->add(query, data) : store->update(query, data);
      std::printf("%s %d\n", operation.c_str(), written.status);
    } else {
      return 2;
    }
  }
  return 0;
}
