/*
 * Picks the keychain store once and caches it: the Secret Service over the file store when a
 * service answers, else the file store alone.
 */
#include <cstdio>
#include <mutex>

#include "platform/keychain/Keychain.h"

namespace platform::keychain {
namespace {

struct Selection {
  std::mutex mutex;
  std::shared_ptr<Store> store;
};

Selection& selection() {
  static auto* s = new Selection;
  return *s;
}

}  // namespace

std::shared_ptr<Store> defaultStore() {
  Selection& s = selection();
  std::lock_guard lock(s.mutex);
  if (s.store) return s.store;
  // The lock is held while the service is probed, so concurrent first callers wait and only one
  // store is built.
  std::filesystem::path path = defaultFileStorePath();
  if (auto secretService = makeSecretServiceStore()) {
    s.store = makeStoreWithFileFallback(std::move(secretService), std::move(path));
  } else {
    std::fprintf(stderr, "warning: no Secret Service answers on the session bus; keychain items are kept in %s\n",
                 path.c_str());
    s.store = makeFileStore(std::move(path));
  }
  return s.store;
}

void setDefaultStore(std::shared_ptr<Store> store) {
  Selection& s = selection();
  std::lock_guard lock(s.mutex);
  // A null store makes the next defaultStore call choose again.
  s.store = std::move(store);
}

}  // namespace platform::keychain
