#pragma once
// In-process notifications: a poster names what happened, observers registered for that name (or any)
// and that poster (or any) are called with it.
//
// Delivery is synchronous on the posting thread, in the order the observers were added, unless an
// observer asked for a queue: then its call is queued there with Queue::async. An observer added or
// removed while a notification is being delivered does not change who gets that notification, with
// one exception that matters more: once removeObserver returns, the observer's callback is never
// started again (queued deliveries included), and no call of it is still running on another thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Value.h"

namespace platform::notifications {

struct Notification {
  std::string name;
  // The poster, kept alive while the notification is delivered; observers filter on its address.
  std::shared_ptr<void> object;
  Value::Dict userInfo;
};

// Names one observation for removeObserver. The zero token names none.
struct ObserverToken {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const ObserverToken&) const = default;
};

class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  // Created once, never destroyed.
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // name: std::nullopt for any name. object: nullptr for any poster, else only notifications whose
  // object has this address. queue: an invalid Queue (the default) delivers on the posting thread.
  ObserverToken addObserver(std::optional<std::string> name, const void* object, Callback callback,
                            dispatch::Queue queue = {});
  // Unknown and zero tokens are ignored. Called from inside the observer's own callback, it returns
  // at once; called from elsewhere while the callback runs on another thread, it waits for that call.
  void removeObserver(ObserverToken token);

  void post(const Notification& notification);
  void post(std::string name, std::shared_ptr<void> object = nullptr, Value::Dict userInfo = {});

  struct Registration;

 private:
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace platform::notifications
