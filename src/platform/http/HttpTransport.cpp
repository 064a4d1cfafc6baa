#include "platform/http/HttpTransport.h"

#include <mutex>

#include "platform/http/CurlTransport.h"

namespace platform::http {

namespace {

struct SharedSlot {
  std::mutex mutex;
  std::shared_ptr<HttpTransport> chosen;
  std::shared_ptr<HttpTransport> standard;
};

SharedSlot& slot() {
  static auto* shared = new SharedSlot;
  return *shared;
}

}  // namespace

std::shared_ptr<HttpTransport> HttpTransport::shared() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.chosen) return s.chosen;
  // The slot is never destroyed, so neither is the standard transport (its thread would otherwise be
  // joined during static destruction).
  if (!s.standard) s.standard = std::make_shared<CurlTransport>();
  return s.standard;
}

void HttpTransport::setShared(std::shared_ptr<HttpTransport> transport) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.chosen = std::move(transport);
}

}  // namespace platform::http
